// The machine's operations behind the update transaction's modes, in the service program.
#pragma once

#include "service/update/update_transaction_operations.h"

namespace qvsky::service {

// One shared object without state, bound to the machine's recovery task, service configuration,
// services and processes.
IUpdateTransactionOperations& SystemUpdateTransactionOperations();

}  // namespace qvsky::service
