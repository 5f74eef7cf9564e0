// The handle table.
#include "win/Handles.h"

#include <map>
#include <mutex>

#include "win/Errors.h"

namespace win {
namespace {

// Maps numeric ids to shared objects behind one mutex. Registering stores an object under the next
// id, lookup hands out another shared reference, and closing removes the entry before it ends the
// object. An unknown id sets ERROR_INVALID_HANDLE.
struct Table {
  std::mutex mutex;
  uint64_t next = 0x100;  // small numbers are never handles
  std::map<uint64_t, std::shared_ptr<HandleObject>> objects;
};

Table& T() {
  static Table* table = new Table;
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
  auto& t = T();
  std::lock_guard lock(t.mutex);
  HANDLE h{t.next++};
  t.objects[h.id] = std::move(object);
  return h;
}

std::shared_ptr<HandleObject> LookupHandleObject(HANDLE handle) {
  auto& t = T();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(handle.id);
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  {
    auto& t = T();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(handle.id);
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    t.objects.erase(it);
  }
  // Close runs after the lock is released, so it may use the table itself without deadlocking on
  // the non-recursive mutex.
  object->Close();
  return TRUE;
}

}  // namespace win
