#pragma once
// The administrator's commands, answered by the proxy itself for requests
// to AdminHost:AdminPort from the AdminHost computer.

#include <cstddef>
#include <string_view>

#include "net/socket_layer.h"

namespace zelt {

// Runs `command` (the request's path, ASCII upper-cased) and writes the
// whole reply to `client`: for a command it does not know, the error page
// "Неизвестная команда администратора.". A failed write is ignored; never
// throws except for lack of memory. Runs on the administrator's client
// thread.
void RunAdminCommand(std::string_view command, TWinSocketStream& client,
                     size_t* reply_bytes = nullptr);

}  // namespace zelt
