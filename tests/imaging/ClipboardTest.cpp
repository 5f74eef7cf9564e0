// The clipboard: ownership of what is put on it, opening by one window, the viewer chain, and
// pages going to and from it through the clipboard object and the picture framework.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/unitQvGraphic.h"
#include "vcl/Clipbrd.h"
#include "vcl/Graphics.h"
#include "win/Clipboard.h"
#include "win/Errors.h"
#include "win/Gdi.h"
#include "win/MsgLoop.h"

using namespace unitQvGraphic;

namespace {

// The clipboard outlives a single test, so it is reset on both sides: contents, an open window or
// a viewer left by one test must not reach the next.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { win::ResetClipboardForTests(); }
  void TearDown() override { win::ResetClipboardForTests(); }
};

// A member of the viewer chain that records the messages it gets. The window's handler holds this
// object's address, so a Viewer must stay where it was made until its destructor has removed the
// window.
struct Viewer {
  win::HWND window;
  std::vector<win::TMessage> got;
  win::HWND next;
  Viewer() {
    window = win::AllocateHWnd([this](win::TMessage& m) {
      // Recorded before anything is forwarded, so Count also includes the messages that are passed
      // on.
      got.push_back(m);
      // A viewer passes the notices on, as every viewer must.
      if (m.Msg == win::WM_DRAWCLIPBOARD && next) win::SendMessage(next, m.Msg, m.WParam, m.LParam);
      // WParam is the window that leaves and LParam the one after it. The viewer just before the
      // leaver relinks and keeps the message; any other viewer hands it down the chain.
      if (m.Msg == win::WM_CHANGECBCHAIN) {
        if (m.WParam == next.id)
          next = win::HWND{static_cast<uint64_t>(m.LParam)};
        else if (next)
          win::SendMessage(next, m.Msg, m.WParam, m.LParam);
      }
    });
  }
  ~Viewer() { win::DeallocateHWnd(window); }
  int Count(win::UINT msg) const {
    int n = 0;
    for (const auto& m : got) n += m.Msg == msg;
    return n;
  }
};

TEST_F(ClipboardTest, JoiningTheChainSendsDrawAtOnceAndChangesReachEveryViewer) {
  Viewer a, b;
  // The first notice arrives while this call is still running, before its result is stored in
  // next.
  a.next = win::SetClipboardViewer(a.window);
  EXPECT_FALSE(a.next);
  EXPECT_EQ(a.Count(win::WM_DRAWCLIPBOARD), 1);  // sent, not posted: no loop turn needed
  b.next = win::SetClipboardViewer(b.window);
  EXPECT_EQ(b.next, a.window);
  EXPECT_EQ(b.Count(win::WM_DRAWCLIPBOARD), 1);
  // b heard it before it knew its next viewer, so a did not.
  EXPECT_EQ(a.Count(win::WM_DRAWCLIPBOARD), 1);
  vcl::Clipboard()->SetAsText("x");
  EXPECT_EQ(b.Count(win::WM_DRAWCLIPBOARD), 2);
  EXPECT_EQ(a.Count(win::WM_DRAWCLIPBOARD), 2);  // passed on by b
  // a leaves: the first viewer hears of it and relinks.
  win::ChangeClipboardChain(a.window, a.next);
  // a was b's next viewer, so b took over LParam, which is a.next and empty; hence b.next is empty
  // below.
  EXPECT_EQ(b.Count(win::WM_CHANGECBCHAIN), 1);
  EXPECT_FALSE(b.next);
  // b, the first, leaves: the chain is empty.
  win::ChangeClipboardChain(b.window, b.next);
  EXPECT_FALSE(win::GetClipboardViewer());
  vcl::Clipboard()->SetAsText("y");
  // The count stays at 2 because b has left and no longer hears of changes.
  EXPECT_EQ(b.Count(win::WM_DRAWCLIPBOARD), 2);
}

TEST_F(ClipboardTest, OneWindowAtATimeAndTheClipboardOwnsItsBitmaps) {
  // Made-up handles; no window is created for them here.
  win::HWND one{0x51}, two{0x52};
  ASSERT_TRUE(win::OpenClipboard(one));
  win::SetLastError(0);
  EXPECT_FALSE(win::OpenClipboard(two));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  win::EmptyClipboard();
  // Ownership comes with emptying the clipboard while it is open, not with opening it.
  EXPECT_EQ(win::GetClipboardOwner(), one);
  // Counted before the bitmap exists, so an equal count after emptying shows that the clipboard
  // deleted it. Once handed over, b must not be deleted by the test.
  int before = win::GdiObjectCount();
  win::HBITMAP b = win::CreateBitmap(4, 4, 1, 1, nullptr);
  win::SetClipboardData(win::CF_BITMAP, b.id);
  EXPECT_TRUE(win::IsClipboardFormatAvailable(win::CF_BITMAP));
  EXPECT_EQ(win::GetClipboardData(win::CF_BITMAP), b.id);
  win::EmptyClipboard();  // frees the bitmap
  EXPECT_EQ(win::GdiObjectCount(), before);
  EXPECT_FALSE(win::IsClipboardFormatAvailable(win::CF_BITMAP));
  win::CloseClipboard();
  EXPECT_EQ(win::GetClipboardData(win::CF_BITMAP), 0u);  // closed
  EXPECT_EQ(win::RegisterClipboardFormat("qvtel page"), win::RegisterClipboardFormat("qvtel page"));
  // Registered formats are numbered from 0xC000 up, clear of the predefined ones such as
  // CF_BITMAP. The same name gives the same number.
  EXPECT_GE(win::RegisterClipboardFormat("qvtel page"), 0xC000u);
}

TEST_F(ClipboardTest, PageThroughTheClipboardObjectAndBack) {
  // Black and white exist at each of these depths, so the pixels must come back exactly whatever
  // the depth.
  for (TColorCount depth : {ccBW, ccGray16, ccColor256, ccTrueColor}) {
    auto g = vcl::MakeOwned<TQvGraphic>();
    // An 11-pixel row ends inside a byte at one bit per pixel: two bytes, with five bits left
    // over.
    g->NewImage(11, 7, depth, nullptr, 0, 0);
    // White runs down the left column and along the bottom row. The picture is not symmetric, so a
    // flipped or mirrored paste would fail.
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 11; ++x) g->SetRGB(x, y, (x == 0 || y == 6) ? CWhiteRgb : CBlackRgb);
    vcl::Clipboard()->Assign(g.get());
    EXPECT_TRUE(vcl::Clipboard()->HasFormat(win::CF_BITMAP));
    EXPECT_FALSE(vcl::Clipboard()->HasFormat(win::CF_PALETTE));
    auto pasted = vcl::MakeOwned<TQvGraphic>();
    pasted->Assign(vcl::Clipboard());
    ASSERT_EQ(pasted->ErrorCode, 0);
    ASSERT_EQ(pasted->GetWidth(), 11);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 11; ++x) ASSERT_EQ(pasted->GetRGB(x, y), g->GetRGB(x, y)) << int(depth) << " " << x << "," << y;
    EXPECT_FALSE(win::GetOpenClipboardWindow()) << "the clipboard is closed again";
  }
}

TEST_F(ClipboardTest, EmptyClipboardGives411AndClosesAgain) {
  vcl::Clipboard()->Clear();
  auto g = vcl::MakeOwned<TQvGraphic>();
  // Gives the graphic a picture of its own first, so that the width check below can show that a
  // failed paste leaves it in place.
  g->NewImage(3, 3, ccBW, nullptr, 0, 0);
  g->Assign(vcl::Clipboard());
  EXPECT_EQ(g->ErrorCode, 411);
  EXPECT_EQ(g->GetWidth(), 3);
  EXPECT_FALSE(win::GetOpenClipboardWindow());
}

TEST_F(ClipboardTest, PicturePastesGoToTheGraphicAfterStartUp) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(5, 4, ccBW, nullptr, 0, 0);
  vcl::Clipboard()->Assign(g.get());
  vcl::TPicture picture;
  EXPECT_TRUE(vcl::TPicture::SupportsClipboardFormat(win::CF_BITMAP));
  // This call decides the class a paste creates: after it the picture holds a TQvGraphic, and
  // after Finalization the same clipboard contents give a plain TBitmap. CF_BITMAP is accepted
  // even before it.
  Initialization();
  picture.Assign(vcl::Clipboard());
  EXPECT_TRUE(dynamic_cast<TQvGraphic*>(picture.Graphic()));
  EXPECT_EQ(picture.Width(), 5);
  EXPECT_DOUBLE_EQ(ScreenGamma, 2.2);
  Finalization();
  picture.Assign(vcl::Clipboard());
  EXPECT_TRUE(dynamic_cast<vcl::TBitmap*>(picture.Graphic()));
  // The shared palette is still readable after Finalization.
  EXPECT_EQ(pColor256Palette->palNumEntries, 256);
}

}  // namespace
