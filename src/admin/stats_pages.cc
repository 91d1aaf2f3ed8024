/*
 * Builds the administrator's two statistics pages as single-line HTML in Windows-1251. The fixed
 * Russian texts are converted by Cp1251 into constexpr constants. Each page is appended piece by
 * piece from ServerState's counters, the client table and, for the server page, a StatsSources
 * passed in, so tests can supply their own counts. The server page always has eight rows and adds
 * cache rows by one reading of ServerState.Caching. The client page renders one
 * ClientTableSnapshot, so every row comes from the same moment.
 */
#include "admin/stats_pages.h"

#include <vector>

#include "access/client_table.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/server_state.h"
#include "net/replies.h"

namespace zelt {
namespace {

constexpr auto kServerHeading = Cp1251("<H2>Статистика сервера</H2>");
constexpr auto kClientHeading = Cp1251("<H2>Статистика клиентов</H2>");
constexpr auto kClientColumns = Cp1251(
    "<TR BGCOLOR=\"#FFCCFF\"><TH>Хост</TH><TH>Принято</TH><TH>Отослано</TH>"
    "<TH>Начало работы</TH><TH>Последнее обращение</TH></TR>");

constexpr auto kNowLabel = Cp1251("Текущее время на сервере:");
constexpr auto kStartLabel = Cp1251("Момент запуска сервера:");
constexpr auto kThreadsLabel = Cp1251("Активных потоков:");
constexpr auto kHostsLabel = Cp1251("Подключено хостов:");
constexpr auto kRequestsLabel = Cp1251("Обработано запросов:");
constexpr auto kExternalLabel = Cp1251("Получено из внешнего канала, байт:");
constexpr auto kClientBytesLabel = Cp1251("Отослано клиентам, байт:");
constexpr auto kCachingLabel = Cp1251("Кэширование страниц:");
constexpr auto kAgeLabel = Cp1251("Время нахождения в кэше:");
constexpr auto kDirSizeLabel = Cp1251("Текущий размер кэша, байт:");
constexpr auto kObjectsLabel = Cp1251("Количество объектов в кэше:");
constexpr auto kCreatedLabel = Cp1251("Создано соединений с БД:");
constexpr auto kFreeLabel = Cp1251("Свободных соединений с БД:");

constexpr auto kCachingOff = Cp1251("отключено");
constexpr auto kCachingFiles = Cp1251("через файловую систему");
constexpr auto kCachingSql = Cp1251("через SQL-базу данных");

// The opening of a right-aligned monospaced cell, shared by the four number and date columns of
// each client row.
constexpr std::string_view kCell = "<TD ALIGN=\"RIGHT\"><FONT FACE=\"COURIER\">";

// Day and month joined by literal points; the time separator is the
// locale's, as everywhere else.
std::string PageMoment(double moment) { return FormatMoment(moment, '.', LocaleTimeSeparator()); }

// The label and value are inserted as they are, without escaping, so both must already be
// Windows-1251 HTML text.
void AppendRow(std::string* page, std::string_view label, std::string_view value) {
  page->append("<TR><TD>").append(label).append("</TD><TD><B>").append(value);
  page->append("</B></TD></TR>");
}

// Any mode other than 0, 1 and 2 gives an empty text; the caching row is still written, with an
// empty value.
std::string_view CachingText(int32_t mode) {
  switch (mode) {
    case 0:
      return kCachingOff;
    case 1:
      return kCachingFiles;
    case 2:
      return kCachingSql;
    default:
      return {};
  }
}

}  // namespace

// Uses the program's own sources; tests call the overload that takes sources.
std::string BuildServerStatsPage() { return BuildServerStatsPage(LiveStatsSources()); }

std::string BuildServerStatsPage(const StatsSources& sources) {
  // Read once, so every mode test below agrees even if Caching changes while the page is built.
  const int32_t mode = ServerState.Caching;
  std::string page = "<HTML><BODY><CENTER>";
  page.append(kServerHeading).append("<P><HR><P></CENTER><TABLE>");
  AppendRow(&page, kNowLabel, PageMoment(Now()));
  AppendRow(&page, kStartLabel, PageMoment(ServerState.StartTime));
  // The thread serving this page is not news to its reader.
  AppendRow(&page, kThreadsLabel,
            std::to_string(ServerState.ActiveThreads.load(std::memory_order_relaxed) - 1));
  // With at least one client, the count is a relative link to the client page; 0 stays plain text.
  const int clients = CountClients();
  AppendRow(&page, kHostsLabel,
            clients > 0 ? "<A HREF=\"HostStat\">" + std::to_string(clients) + "</A>" : "0");
  AppendRow(&page, kRequestsLabel,
            std::to_string(ServerState.RequestCount.load(std::memory_order_relaxed)));
  AppendRow(&page, kExternalLabel,
            std::to_string(ServerState.ExternalBytes.load(std::memory_order_relaxed)));
  AppendRow(&page, kClientBytesLabel,
            std::to_string(ServerState.ClientBytes.load(std::memory_order_relaxed)));
  AppendRow(&page, kCachingLabel, CachingText(mode));
  // Any nonzero mode shows the age row, including unknown modes such as 7.
  if (mode != 0) {
    AppendRow(&page, kAgeLabel, FormatDuration(ServerState.MaxSaveAge, LocaleTimeSeparator()));
  }
  // The rows come in this order: age, directory size, objects for mode 1, and age, objects,
  // created, free for mode 2. int32 values print with their sign.
  if (mode == 1) AppendRow(&page, kDirSizeLabel, std::to_string(sources.cache_dir_size()));
  if (mode != 0) AppendRow(&page, kObjectsLabel, std::to_string(sources.cache_object_count()));
  if (mode == 2) {
    AppendRow(&page, kCreatedLabel, std::to_string(sources.created_connections()));
    AppendRow(&page, kFreeLabel, std::to_string(sources.free_connections()));
  }
  page.append("</TABLE><CENTER><P><HR><P>").append(PageFooter());
  return page;
}

std::string BuildClientStatsPage() {
  // One snapshot under the table's lock, so the row count and the rows agree.
  const std::vector<TClientItem> clients = ClientTableSnapshot();
  std::string page = "<HTML><BODY><CENTER>";
  page.append(kClientHeading).append("<P><HR><P><TABLE>").append(kClientColumns);
  // Reserves about 330 bytes per row plus 200 for the closing text, so up to 512 rows are appended
  // without repeated regrowth.
  page.reserve(page.size() + clients.size() * 330 + 200);
  // The first row is white, the second light yellow, and so on in turn.
  bool white = true;
  for (const TClientItem& client : clients) {
    page.append("<TR BGCOLOR=\"").append(white ? "#FFFFFF" : "#FFFFCC").append("\">");
    white = !white;
    page.append("<TD><FONT FACE=\"COURIER\">").append(client.Host).append("</FONT></TD>");
    page.append(kCell).append(std::to_string(client.Received)).append("</FONT></TD>");
    page.append(kCell).append(std::to_string(client.Sent)).append("</FONT></TD>");
    // Both times use PageMoment, in the form dd.mm.yyyy followed by the time with the locale's
    // separator.
    page.append(kCell).append(PageMoment(client.Started)).append("</FONT></TD>");
    page.append(kCell).append(PageMoment(client.LastAccess)).append("</FONT></TD>");
    page.append("</TR>");
  }
  page.append("</TABLE><P><HR><P>").append(PageFooter());
  return page;
}

}  // namespace zelt
