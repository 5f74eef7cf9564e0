// Win32 shapes: the integer types, typed handles and window-message record the components use.
// Handles are opaque ids from tables; an id is never reused, so a stale one is always detected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace win {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using BOOL = int32_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
using COLORREF = uint32_t;  // 0x00BBGGRR: red in the low byte

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// A handle of one kind: an id from that kind's table. 0 is the null handle.
template <class Tag>
struct TypedHandle {
  uint64_t id = 0;
  constexpr TypedHandle() = default;
  constexpr TypedHandle(std::nullptr_t) {}
  constexpr explicit TypedHandle(uint64_t value) : id(value) {}
  constexpr explicit operator bool() const { return id != 0; }
  friend constexpr bool operator==(TypedHandle a, TypedHandle b) = default;
  friend constexpr bool operator==(TypedHandle a, std::nullptr_t) { return a.id == 0; }
};

using HWND = TypedHandle<struct HWndTag>;
using HANDLE = TypedHandle<struct HandleTag>;

constexpr HANDLE INVALID_HANDLE_VALUE{~uint64_t{0}};

// The message record handed to a window procedure.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

using TWndMethod = std::function<void(TMessage&)>;

// Window messages the components use.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_DRAWCLIPBOARD = 0x0308;
constexpr UINT WM_CHANGECBCHAIN = 0x030D;
constexpr UINT WM_USER = 0x0400;

}  // namespace win
