// The pacing thread of a send: it only decides when the next data subpacket goes out; every
// step that reads the file, sends or fires an event runs on the component's thread.
#pragma once

#include "filetransfer/UnitQvFile.h"
#include "vcl/Threads.h"

namespace UnitQvFile {

// Owned by its QvFile, which stops and joins it before freeing it; it never frees itself. A step
// already handed to the owning thread when the stop request comes does nothing.
class TSendThread : public vcl::TThread {
  QV_CLASS(TSendThread, TThread)
 public:
  explicit TSendThread(QvFile* Owner) : vcl::TThread(true), owner_(Owner) {}

 protected:
  void Execute() override;

 private:
  QvFile* owner_;
};

}  // namespace UnitQvFile
