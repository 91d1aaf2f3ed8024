#include "proxy/request_handler.h"

namespace zelt {

// Request handling joins in with the parser and the relay; until then a
// connection with data is closed unanswered.
void HandleRequest(TWinSocketStream&, const std::string&) {}

}  // namespace zelt
