/*
 * Sets up a port on a pty and moves bytes and time for the tests. Far-end data is written to the
 * master and awaited on a probe descriptor, so the next tick finds it; ticks then let the message
 * loop deliver it to the recorders.
 */
#include "SerialFixture.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "vcl/Forms.h"
#include "win/MsgLoop.h"

namespace qvtest {

std::vector<uint8_t> AllByteValues(int copies) {
  std::vector<uint8_t> out;
  for (int c = 0; c < copies; ++c)
    for (int b = 0; b < 256; ++b) out.push_back(static_cast<uint8_t>(b));
  return out;
}

ScopedLockDir::ScopedLockDir() { ::setenv("QVTEL_LOCK_DIR", dir_.path().c_str(), 1); }
ScopedLockDir::~ScopedLockDir() { ::unsetenv("QVTEL_LOCK_DIR"); }

SerialTest::SerialTest() {
  pty_.MapCom(kCom);
  probe_ = pty_.OpenSlave();
  port_ = NewPort();
  port_->ManualSettings()->SetPort(TPortNumber::pnCOM3);
}

SerialTest::~SerialTest() {
  // Freed by hand because the recorder members are declared after port_ and would be destroyed
  // before it, while its handlers still point here.
  port_.reset();
  if (probe_ >= 0) ::close(probe_);
}

vcl::Owned<QvSerialPort> SerialTest::NewPort() {
  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  port->ManualSettings()->SetPort(TPortNumber::pnCOM3);
  Record(*port);
  return port;
}

void SerialTest::Record(QvSerialPort& port) {
  port.OnReceiveData = [this](vcl::TObject*, const void* data, uint32_t size, uint32_t&) {
    const auto* p = static_cast<const uint8_t*>(data);
    received_.insert(received_.end(), p, p + size);
    chunkSizes_.push_back(size);
    // Reads one byte past the chunk, which the port must provide as a zero.
    if (p[size] != 0) zeroBehindEveryChunk_ = false;
  };
  port.OnError = [this](vcl::TObject*, int32_t code) { errors_.push_back(code); };
}

void SerialTest::FarWrite(const std::vector<uint8_t>& bytes) {
  // Unread bytes count too: with 6 queued and 4 written, the wait is for 10.
  int before = 0;
  ::ioctl(probe_, FIONREAD, &before);
  pty_.Write(bytes);
  // The pty moves data to the slave asynchronously; wait until it has landed (bounded).
  size_t want = std::min<size_t>(static_cast<size_t>(before) + bytes.size(), 4095);
  if (PtyPair::WaitQueued(probe_, want)) return;
  throw std::runtime_error("far-end data did not arrive at the slave");
}

void SerialTest::Tick(int count) {
  for (int i = 0; i < count; ++i) {
    clock_.Advance(50);
    vcl::Application().ProcessMessages();
  }
}

}  // namespace qvtest
