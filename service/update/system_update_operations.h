// The machine's operations behind the update transaction's modes, in the service program.
#pragma once

#include "service/update/update_transaction_operations.h"

namespace qvsky::service {

// One shared object without state. Each member is bound here to the machine's operation of the same
// name; a member without one answers failure (false, or 120 ERROR_CALL_NOT_IMPLEMENTED), which ends a
// mode before it changes anything it could not put back.
IUpdateTransactionOperations& SystemUpdateTransactionOperations();

}  // namespace qvsky::service
