// Telephone line component. (Placeholder with the operations a linked serial port uses; the
// telephone-line work replaces it with the whole component.)
#pragma once

#include <cstdint>

#include "frame/UnitQvCommon.h"
#include "win/MsgLoop.h"
#include "win/Types.h"

namespace UnitQvPhone {

class QvPhone : public UnitQvCommon::TComponentVCL {
  QV_CLASS(QvPhone, TComponentVCL)
 public:
  explicit QvPhone(vcl::TComponent* AOwner) : TComponentVCL(AOwner) {}

  // True exactly while a call is connected and no hang-up is under way.
  bool IsConnected() const { return false; }
  // The connected call's "comm/datamodem" handle, owned by the phone. 0 or a library code.
  int32_t GetCommHandle(win::HANDLE& Handle) { return 161; }
  // Switches the call to pass-through for data (True) or back. 0 once done, else a library code.
  int32_t Passthrough(bool Enable) { return 161; }
  // The current call's handle: the same for one call's life, different for the next call.
  uint32_t CallHandle() const { return 0; }

 protected:
  void cfWndProc(win::TMessage& Message) override {
    Message.Result = win::DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
  }
};

}  // namespace UnitQvPhone
