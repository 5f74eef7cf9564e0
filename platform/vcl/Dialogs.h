// ShowMessage: a message box that goes to a replaceable sink (stderr by default), never blocking.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vcl {

void ShowMessage(const std::string& text);

using TMessageSink = std::function<void(const std::string&)>;
// Installs a sink and returns the previous one; nullptr restores stderr.
TMessageSink SetMessageSink(TMessageSink sink);

// Collects the messages shown during its lifetime (tests). Any thread may show a message; read
// Messages once those threads are done.
class ScopedMessageCapture {
 public:
  ScopedMessageCapture();
  ~ScopedMessageCapture();
  const std::vector<std::string>& Messages() const { return messages_; }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  TMessageSink previous_;
};

}  // namespace vcl
