// The message-box sink.
#include "vcl/Dialogs.h"

#include <cstdio>
#include <mutex>

namespace vcl {
namespace {

// Keeps one process-wide sink behind a mutex; a capture installs its own sink and puts the
// previous one back when it ends, so nested captures must end in reverse order.
std::mutex gSinkMutex;
TMessageSink gSink;

}  // namespace

void ShowMessage(const std::string& text) {
  TMessageSink sink;
  {
    // The sink is copied under the lock and called outside it, so it may itself show a message or
    // replace the sink.
    std::lock_guard lock(gSinkMutex);
    sink = gSink;
  }
  if (sink) {
    sink(text);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

TMessageSink SetMessageSink(TMessageSink sink) {
  std::lock_guard lock(gSinkMutex);
  TMessageSink previous = std::move(gSink);
  gSink = std::move(sink);
  return previous;
}

ScopedMessageCapture::ScopedMessageCapture()
    : previous_(SetMessageSink([this](const std::string& text) {
        std::lock_guard lock(mutex_);
        messages_.push_back(text);
      })) {}

ScopedMessageCapture::~ScopedMessageCapture() { SetMessageSink(std::move(previous_)); }

}  // namespace vcl
