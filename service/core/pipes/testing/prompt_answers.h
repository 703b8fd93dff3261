// The check of the control pipe's tests that one client's stalls delay nobody else: a Ping and a
// GetAgentStatus, each answered within a second, round after round.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/core/pipes/testing/control_exchange.h"

namespace qvsky::service::test {

inline void ExpectPromptAnswers(const std::string& pipeName, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        for (const auto type : {ipc::AgentMessageType::Ping, ipc::AgentMessageType::GetAgentStatus}) {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = ExchangeControlRequest(pipeName, RequestHeader(type, 0), {}, false, 1000);
            EXPECT_TRUE(reply) << "no answer within a second";
            if (reply) {
                EXPECT_EQ(reply->header.status, ipc::FrameStatus::Ok);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        }
    }
}

}  // namespace qvsky::service::test
