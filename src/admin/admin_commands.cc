#include "admin/admin_commands.h"

#include "core/error.h"
#include "proxy/replies.h"

namespace zelt {

void RunAdminCommand(std::string_view, TWinSocketStream& client) {
  const std::string reply = BuildErrorReply(kUnknownAdminCommandMessage);
  try {
    WriteText(reply, client);
  } catch (const SocketError&) {
    // The administrator's browser went away; there is no one left to tell.
  }
}

}  // namespace zelt
