// One QApplication for every test of the window, on Qt's offscreen platform:
// real widgets, real timers and event loop, no display needed (and no window
// popping up on a developer's desktop).

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {

class OffscreenApplication : public testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "zelt_main_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] testing::Environment* const kOffscreenApplication =
    testing::AddGlobalTestEnvironment(new OffscreenApplication);

}  // namespace
