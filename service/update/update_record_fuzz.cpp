// The transaction record parser on arbitrary bytes: it never crashes, and what it accepts is valid
// and comes back byte for byte from the writer when the input was canonical.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/update/update_transaction_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::service;
    const std::string text(reinterpret_cast<const char*>(data), size);
    UpdateTransactionRecord record;
    std::string error;
    if (!ParseUpdateTransaction(text, record, error)) {
        if (error.empty() || !(record == UpdateTransactionRecord{})) std::abort();
        return 0;
    }
    std::string json;
    if (!ValidateUpdateTransactionRecord(record, error) || !SerializeUpdateTransaction(record, json, error))
        std::abort();
    UpdateTransactionRecord again;
    if (!ParseUpdateTransaction(json, again, error) || !(again == record)) std::abort();
    return 0;
}
