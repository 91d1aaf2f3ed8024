#pragma once
// The operator's messages as modal error boxes on the main thread.
//
// Any thread may report: the main thread shows its box at once; another
// thread hands the box to the main thread through a blocking queued call and
// waits there until the operator has dismissed it. Boxes from other threads
// come one at a time; the main thread never waits for them, so its own box
// can appear while another thread's is open. Once the event loop has ended
// (CloseMessageBoxes), messages go to stderr and nobody waits.

#include <QString>
#include <string>

class QWidget;

namespace zelt {

// The title of every message box.
inline constexpr char kApplicationTitle[] = "Zelt";

// The text as the box shows it: a full stop is appended when the last
// character sorts after "." (so "refused" gets one, "refused." and
// "refused!" do not).
QString MessageBoxText(const std::string& message);

// Shows one modal error box over `parent` (may be null) and returns when it
// has been dismissed. Main thread only.
void ShowErrorBox(QWidget* parent, const std::string& message);

// Makes ShowOperatorMessage show error boxes over `parent` (may be null; a
// parent destroyed meanwhile means a box without one). Call on the main
// thread, with a QApplication, before any other thread starts.
void InstallMessageBoxSink(QWidget* parent);

// Call on the main thread once its event loop has ended, before the
// QApplication goes: a thread still waiting for its box goes on (its message
// goes to stderr instead), and so do later ones. Without it, shutdown, which
// waits for the client threads, would wait for a box that no loop will show.
void CloseMessageBoxes();

}  // namespace zelt
