#include <signal.h>

#include <string>
#include <vector>

#include "bmr/program/bmr_app.hpp"
#include "common/services/program_start.hpp"
#include "platform/process_env.hpp"
#ifdef HAVE_UI_GTK
#include <cstdlib>
#include <memory>

#include "platform/ui/gtk/gtk_view.hpp"
#endif

int main(int argc, char** argv) {
  platform::init_process_locale();
  // The stop signals are taken by the main thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::string command_line;
  for (int i = 0; i < argc; ++i) command_line += (i ? " " : "") + std::string(argv[i]);
#ifdef HAVE_UI_GTK
  // With a display the dialogs are drawn by the GTK view; without one the
  // program runs headless (boxes take their default or scripted answer).
  std::unique_ptr<platform::ui::gtk_view> view;
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    view = std::make_unique<platform::ui::gtk_view>();
    if (view->is_open()) platform::ui::set_view(view.get());
  }
  int rc = bmr::run_bmr(cloud::quill::wide_arguments(argc, argv), command_line);
  platform::ui::set_view(nullptr);
  return rc;
#else
  return bmr::run_bmr(cloud::quill::wide_arguments(argc, argv), command_line);
#endif
}
