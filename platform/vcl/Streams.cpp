// TStream helpers, the memory stream and the handle and file streams.
#include "vcl/Streams.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "vcl/SysUtils.h"
#include "win/Errors.h"
#include "win/Files.h"

namespace vcl {

namespace {
// A memory stream never grows past this; a write or size beyond it fails instead of asking the
// allocator for an absurd block.
constexpr int64_t kMaxMemoryStreamSize = int64_t{4} << 30;
}  // namespace

// Found by moving to the end and back. An unknown position gives -1 before anything moves, since
// there would be no place to return to.
int64_t TStream::Size() {
  int64_t pos = Seek(0, soFromCurrent);
  if (pos < 0) return -1;
  int64_t end = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return end;
}

// Keeps reading until Count bytes have arrived, so short reads are fine. A read of 0 must count as
// failure, or the loop would never end at the end of the stream. Bytes read before the exception
// stay in Buffer.
void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    int64_t n = Read(out, Count);
    if (n <= 0) throw EReadError("Stream read error");
    out += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  const auto* in = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    int64_t n = Write(in, Count);
    if (n <= 0) throw EWriteError("Stream write error");
    in += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  if (Count < 0) throw EReadError("Stream read error");  // a size that cannot be determined
  // Bounds the memory used: 150000 bytes travel as 65536, 65536 and 18928. An exception midway
  // leaves the earlier chunks written.
  constexpr int64_t kChunk = 64 * 1024;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, kChunk)));
  int64_t copied = 0;
  while (copied < Count) {
    int64_t n = std::min(kChunk, Count - copied);
    Source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    copied += n;
  }
  return copied;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Seek may leave the position past the end, so the difference can be negative; it then counts as
  // nothing to read. With 10 bytes and position 8, a request for 5 gives 2.
  int64_t available = std::max<int64_t>(0, Size() - position_);
  int64_t n = std::min(Count, available);
  if (n > 0) std::memcpy(Buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Compared by subtraction because position_ + Count could overflow for a huge Count.
  if (position_ > kMaxMemoryStreamSize - Count) return -1;
  // With 3 bytes held and the position at 10, writing 2 makes the size 12. A write that ends
  // inside the data overwrites and keeps the size.
  int64_t end = position_ + Count;
  if (end > Size()) {
    try {
      data_.resize(static_cast<size_t>(end));  // a gap after a far seek is zeroed
    } catch (const std::exception&) {        // bad_alloc, length_error: the stream stays as it was
      return -1;
    }
  }
  std::memcpy(data_.data() + position_, Buffer, static_cast<size_t>(Count));
  position_ = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soFromBeginning ? 0 : Origin == soFromCurrent ? position_ : Size();
  // The overflow test must come before the sum. A target past the end is accepted and allocates
  // nothing until a Write there.
  if ((Offset > 0 && base > INT64_MAX - Offset) || base + Offset < 0) return -1;
  int64_t target = base + Offset;
  position_ = target;
  return position_;
}

bool TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0 || NewSize > kMaxMemoryStreamSize) return false;
  try {
    data_.resize(static_cast<size_t>(NewSize));
  } catch (const std::exception&) {
    return false;
  }
  // After a cut the position may lie beyond the new end, so it is pulled back; growing leaves it
  // alone.
  position_ = std::min(position_, NewSize);
  return true;
}

void TMemoryStream::Clear() {
  data_.clear();
  // Without this the next Write would put a zeroed gap before its data.
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
  Stream.SetPosition(0);
  int64_t size = Stream.Size();
  data_.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
  if (size > 0) Stream.ReadBuffer(data_.data(), size);
  position_ = 0;
}

// Writes the whole content whatever position_ is, starting at the target's current position.
void TMemoryStream::SaveToStream(TStream& Stream) {
  if (!data_.empty()) Stream.WriteBuffer(data_.data(), Size());
}

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  if (!HandleValid()) return win::SetLastError(win::ERROR_INVALID_HANDLE), -1;
  return win::FileRead(handle_, Buffer, Count);
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  if (!HandleValid()) return win::SetLastError(win::ERROR_INVALID_HANDLE), -1;
  return win::FileWrite(handle_, Buffer, Count);
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!HandleValid()) return win::SetLastError(win::ERROR_INVALID_HANDLE), -1;
  return win::FileSeek(handle_, Offset, Origin);
}

bool THandleStream::SetSize(int64_t NewSize) {
  // The end of file is set at the current position, hence the seek first. Negative sizes are
  // refused beforehand because -1 would equal the result of a failed Seek.
  if (NewSize < 0 || Seek(NewSize, soFromBeginning) != NewSize) return false;
  return win::FileSetEndOfFile(handle_);
}

int64_t THandleStream::Size() {
  if (!HandleValid()) return win::SetLastError(win::ERROR_INVALID_HANDLE), -1;
  return win::FileGetSize(handle_);
}

namespace {

// Throws rather than return an invalid handle, so a TFileStream whose open failed is never
// constructed and its destructor does not run. fmCreate is matched as the whole mode word, not as
// a flag.
win::HANDLE OpenForStream(const std::string& name, uint16_t mode) {
  win::HANDLE h = mode == win::fmCreate ? win::FileCreate(name) : win::FileOpen(name, mode);
  if (h != win::INVALID_HANDLE_VALUE) return h;
  std::string reason = " (error " + IntToStr(win::GetLastError()) + ")";
  if (mode == win::fmCreate) throw EFCreateError("Cannot create file \"" + name + "\"" + reason);
  throw EFOpenError("Cannot open file \"" + name + "\"" + reason);
}

}  // namespace

TFileStream::TFileStream(const std::string& AFileName, uint16_t Mode)
    : THandleStream(OpenForStream(AFileName, Mode)), fileName_(AFileName) {}

TFileStream::~TFileStream() { win::FileClose(handle_); }

}  // namespace vcl
