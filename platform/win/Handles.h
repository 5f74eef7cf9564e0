// The kernel-handle table: files, comm channels and other objects that CloseHandle ends. Ids
// come from one counter and are never reused, so a closed or foreign handle is always detected
// (ERROR_INVALID_HANDLE) and never reaches a reused descriptor.
#pragma once

#include <memory>

#include "win/Types.h"

namespace win {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // Releases the object's resources; called once, by CloseHandle or when the table drops it.
  virtual void Close() {}
};

// Enters an object and returns its new handle.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);

// The live object of a handle, or nullptr (last error ERROR_INVALID_HANDLE) when the handle is
// unknown, closed, or of another kind.
std::shared_ptr<HandleObject> LookupHandleObject(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandle(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandleObject(handle));
  if (!object) LookupHandleObject(HANDLE{});  // sets ERROR_INVALID_HANDLE
  return object;
}

// Closes the object and retires the handle. FALSE with ERROR_INVALID_HANDLE when unknown.
BOOL CloseHandle(HANDLE handle);

}  // namespace win
