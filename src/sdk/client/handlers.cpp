#include "sdk/client/handlers.hpp"

namespace sdk {

// Until the handlers are in place the chain is empty: requests get "Method not found" and notifications
// are dropped by the connection.
void add_client_handlers(tavo::jsonrpc::ConnectionBuilder&, ClientHandlers) {}

}  // namespace sdk
