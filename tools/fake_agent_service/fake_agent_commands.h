// The fake agent's command language, one command a line, read from a script or standard input:
//   [+MS] COMMAND ARGUMENTS      wait MS milliseconds first, then run the command
// Commands:
//   block ADDRESS [HOSTNAME] [Domain|IP] [COUNTRY]   publish a block (also put at the head of both lists)
//   status JSON                  replace the status (members as in the state file), with its event
//   configuration JSON           replace the configuration, with its event
//   answer TYPE STATUS [HEX]     answer message TYPE with STATUS (0 to 5) and these payload bytes
//   noanswer TYPE | stall TYPE MS | partial TYPE BYTES | otherid TYPE | othertype TYPE
//                                raw answers (switch raw mode on first)
//   raw on|off                   serve the control pipe byte for byte, or through the service's server
//   await COUNT [MS]             wait until COUNT requests were journaled (at most MS, default 60000)
//   clear                        forget every scripted answer
//   drop                         end every subscriber's connection
//   stop                         publish ServiceStopping and close both pipes
//   reopen                       open both pipes again
//   quit                         end the program
#pragma once

#include <string>
#include <string_view>

#include "tools/fake_agent_service/fake_agent.h"

namespace qvsky::tools {

enum class CommandResult { Done, Quit, Refused };

// Runs one line (its delay included); a refused line leaves the reason in error.
CommandResult RunFakeAgentCommand(FakeAgentService& agent, std::string_view line, std::string& error);

}  // namespace qvsky::tools
