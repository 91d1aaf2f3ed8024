#include "admin/admin_commands.h"

#include "admin/stats_pages.h"
#include "core/error.h"
#include "net/replies.h"

namespace zelt {

void RunAdminCommand(std::string_view command, TWinSocketStream& client, size_t* reply_bytes) {
  std::string reply;
  if (command == "/HOSTSTAT") {
    reply = WrapReply(BuildClientStatsPage());
  } else if (command == "/MAINSTAT") {
    reply = WrapReply(BuildServerStatsPage());
  } else {
    reply = BuildErrorReply(kUnknownAdminCommandMessage);
  }
  if (reply_bytes != nullptr) *reply_bytes = reply.size();
  try {
    WriteText(reply, client);
  } catch (const Error&) {
    // The administrator's browser went away; there is no one left to tell.
  }
}

}  // namespace zelt
