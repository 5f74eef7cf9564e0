// Serial port component: the table of expected responses and the modal WaitResponse.
#include <algorithm>

#include "serial/UnitQvSerialPort.h"
#include "serial/UnitQvSerialPort_Internal.h"
#include "vcl/Forms.h"
#include "win/Clock.h"

namespace UnitQvSerialPort {
namespace {

// Longest sleep of one idle turn; data that arrives meanwhile waits at most this long.
constexpr int64_t kWaitTurnMs = 20;

}  // namespace

// An Id stands in the table once, so adding it again replaces the old entry and moves it to the
// end, behind entries that win a tie. A limit shorter than the delimiter is refused before the old
// entry is deleted, because FindResponseEnd could never accept a match that has to end within
// MaxSize.
int32_t QvSerialPort::AddResponse(int32_t Id, uint32_t MaxSize, const std::string& Delimiter, bool CaseSensitive) {
  if (MaxSize == 0 || MaxSize < Delimiter.size()) return -10;
  DeleteResponse(Id);
  try {
    responses_.push_back(TResponse{Id, MaxSize, Delimiter, CaseSensitive, true});
  } catch (const std::bad_alloc&) {
    return -50;
  }
  return 0;
}

void QvSerialPort::DeleteResponse(int32_t Id) {
  auto it = std::find_if(responses_.begin(), responses_.end(), [&](const TResponse& r) { return r.Id == Id; });
  if (it != responses_.end()) responses_.erase(it);
}

// The entry keeps its place in the table and is only skipped by the search. With no enabled entry
// left, WaitResponse returns 512. An unknown Id is ignored.
void QvSerialPort::DisableResponse(int32_t Id) {
  auto it = std::find_if(responses_.begin(), responses_.end(), [&](const TResponse& r) { return r.Id == Id; });
  if (it != responses_.end()) it->Enabled = false;
}

void QvSerialPort::EnableResponse(int32_t Id) {
  auto it = std::find_if(responses_.begin(), responses_.end(), [&](const TResponse& r) { return r.Id == Id; });
  if (it != responses_.end()) it->Enabled = true;
}

// Picks the enabled entry whose response ends earliest in the text and returns its index, or -1
// with end and kind untouched. For "OK\r\nAT", an entry with delimiter "\r\n" and MaxSize 10 ends
// at 4, but one without a delimiter and MaxSize 3 ends at 3 and wins.
int QvSerialPort::FindResponseEnd(const std::string& text, uint32_t& end, TWaitResult& kind) const {
  int best = -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < responses_.size(); ++i) {
    const TResponse& r = responses_[i];
    if (!r.Enabled) continue;
    uint64_t candidate = 0;
    TWaitResult how = TWaitResult::wrTimeOut;
    if (!r.Delimiter.empty()) {
      size_t at = FindBytes(bytes, text.size(), reinterpret_cast<const uint8_t*>(r.Delimiter.data()),
                            r.Delimiter.size(), 0, r.CaseSensitive ? TFolding::fdExact : TFolding::fdAscii);
      // A delimiter counts only if it ends within MaxSize. With MaxSize 5, "abcd\r\n" has its
      // "\r\n" ending at 6, so the size rule below cuts the text at 5 instead.
      if (at != kNotFound && at + r.Delimiter.size() <= r.MaxSize) {
        candidate = at + r.Delimiter.size();
        how = TWaitResult::wrDelimiterFound;
      }
    }
    if (how == TWaitResult::wrTimeOut && text.size() >= r.MaxSize) {
      candidate = r.MaxSize;
      how = TWaitResult::wrMaxSizeReached;
    }
    if (how != TWaitResult::wrTimeOut && (best < 0 || candidate < end)) {  // a tie keeps the earlier entry
      best = static_cast<int>(i);
      end = static_cast<uint32_t>(candidate);
      kind = how;
    }
  }
  return best;
}

// Returns 0 for a match and for a time-out alike; WaitResult tells them apart, and after a
// time-out Response holds the text collected so far and Id is not set.
int32_t QvSerialPort::WaitResponse(std::string& Response, int32_t& Id, uint32_t TimeOut, TWaitResult& WaitResult) {
  abortRequested_ = false;
  if (std::none_of(responses_.begin(), responses_.end(), [](const TResponse& r) { return r.Enabled; })) return 512;
  Response.clear();
  if (TimeOut == 0) return -10;
  if (waiting_) return 513;

  // While busy_ is set the internal timer's tick returns before it reads, so the received bytes
  // come to this loop.
  FlagScope scope(this, true);
  // The deadline is on the monotonic clock: changes of the date and time do not move it.
  const int64_t deadline = win::NowMs() + TimeOut;
  // Bytes received behind the previous match are the start of this wait's text.
  Response.swap(carry_);
  carry_.clear();
  auto matched = [&]() {
    uint32_t end = 0;
    TWaitResult kind = TWaitResult::wrTimeOut;
    int i = FindResponseEnd(Response, end, kind);
    if (i < 0) return false;
    // The rest must be saved before Response is cut. "OK\r\nRING" with end 4 leaves "OK\r\n" in
    // Response and "RING" in carry_ for the next wait.
    carry_.assign(Response, end, std::string::npos);
    Response.resize(end);
    Id = responses_[static_cast<size_t>(i)].Id;
    WaitResult = kind;
    return true;
  };
  // The carried bytes may already hold a whole response, which must be found without waiting for
  // new data.
  if (!Response.empty() && matched()) return 0;

  while (win::NowMs() < deadline) {
    if (abortRequested_) return 514;
    uint32_t n = 0;
    if (int32_t code = cfReadData(maxReceiveSize_, n); code != 0) return code;
    // The tick cannot deliver during the wait, so the history and OnReceiveData are served from
    // here under the tick's conditions.
    if (n > 0 && monitorReceiveData_ && (OnReceiveData || bufferIn_->Enabled()) && !readBuffer_.empty() &&
        !Destroying()) {
      if (!Deliver(n)) return 508;  // a handler freed the port
    }
    if (abortRequested_) return 514;
    if (n > 0) {
      // Every byte counts and is kept, zero bytes included.
      Response.append(reinterpret_cast<const char*>(readBuffer_.data()), n);
      if (matched()) return 0;
    } else {
      int64_t left = deadline - win::NowMs();
      if (left <= 0) break;
      vcl::Application().WaitMessage(std::min(left, kWaitTurnMs));
    }
    vcl::Application().ProcessMessages();
    // Handlers run by ProcessMessages may free the port, so this is checked before the loop
    // touches a member again.
    if (!scope.Alive()) return 508;
  }
  WaitResult = TWaitResult::wrTimeOut;
  return 0;
}

}  // namespace UnitQvSerialPort
