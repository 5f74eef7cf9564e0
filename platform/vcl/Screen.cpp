// Cursor pictures entered by the application (the screen's cursor list holds their handles).
#include "vcl/Screen.h"

#include <memory>
#include <mutex>

namespace vcl {

namespace {
struct TCursorTable {
  std::mutex mutex;
  std::map<uint64_t, std::unique_ptr<TCursorImage>> images;
  uint64_t next = 1;
};
TCursorTable& Table() {
  static TCursorTable* table = new TCursorTable;
  return *table;
}
}  // namespace

win::HCURSOR CreateCursorFromImage(const TCursorImage& Image) {
  TCursorTable& t = Table();
  std::lock_guard lock(t.mutex);
  uint64_t id = t.next++;
  t.images[id] = std::make_unique<TCursorImage>(Image);
  return win::HCURSOR{id};
}

const TCursorImage* CursorImageOf(win::HCURSOR Cursor) {
  TCursorTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.images.find(Cursor.id);
  return it == t.images.end() ? nullptr : it->second.get();
}

}  // namespace vcl
