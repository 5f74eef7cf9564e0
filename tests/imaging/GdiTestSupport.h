// Small GDI fixtures for the imaging tests: a DIB section in its own memory DC.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win/Gdi.h"

namespace gditest {

// A DIB section of any depth selected into a memory DC; freed with everything it selected.
class Dib {
 public:
  Dib(int w, int h, int bpp, std::vector<win::RGBQUAD> colors = {}, bool topDown = false) : w_(w), h_(h) {
    std::vector<uint8_t> block(sizeof(win::BITMAPINFOHEADER) + 256 * 4);
    auto* bi = reinterpret_cast<win::BITMAPINFO*>(block.data());
    bi->bmiHeader.biSize = 40;
    bi->bmiHeader.biWidth = w;
    bi->bmiHeader.biHeight = topDown ? -h : h;
    bi->bmiHeader.biPlanes = 1;
    bi->bmiHeader.biBitCount = static_cast<win::WORD>(bpp);
    if (bpp <= 8) {
      if (colors.empty()) {
        int n = 1 << bpp;
        for (int i = 0; i < n; ++i) {
          auto v = static_cast<uint8_t>(n == 2 ? i * 255 : (i * 255) / (n - 1));
          colors.push_back({v, v, v, 0});
        }
      }
      bi->bmiHeader.biClrUsed = static_cast<win::DWORD>(colors.size());
      std::memcpy(block.data() + 40, colors.data(), colors.size() * 4);
    }
    void* bits = nullptr;
    bitmap = win::CreateDIBSection({}, bi, win::DIB_RGB_COLORS, &bits, {}, 0);
    this->bits = static_cast<uint8_t*>(bits);
    stride = ((w * bpp + 31) / 32) * 4;
    dc = win::CreateCompatibleDC({});
    old = win::SelectObject(dc, bitmap);
  }
  ~Dib() {
    win::SelectObject(dc, old);
    win::DeleteDC(dc);
    win::DeleteObject(bitmap);
  }
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  // Fills the whole surface, or [left, right) x [top, bottom), with a colour.
  void Fill(win::COLORREF c) { Fill({0, 0, w_, h_}, c); }
  void Fill(win::RECT r, win::COLORREF c) {
    win::HBRUSH b = win::CreateSolidBrush(c);
    win::FillRect(dc, &r, b);
    win::DeleteObject(b);
  }
  win::COLORREF At(int x, int y) const { return win::GetPixel(dc, x, y); }
  int Width() const { return w_; }
  int Height() const { return h_; }

  win::HBITMAP bitmap;
  win::HDC dc;
  win::HGDIOBJ old;
  uint8_t* bits = nullptr;
  int stride = 0;

 private:
  int w_, h_;
};

// A device-dependent bitmap (monochrome or of the screen's format) in a memory DC.
class Ddb {
 public:
  Ddb(int w, int h, bool mono) {
    if (mono) {
      bitmap = win::CreateBitmap(w, h, 1, 1, nullptr);
    } else {
      win::HDC screen = win::GetDC({});
      bitmap = win::CreateCompatibleBitmap(screen, w, h);
      win::ReleaseDC({}, screen);
    }
    dc = win::CreateCompatibleDC({});
    old = win::SelectObject(dc, bitmap);
  }
  ~Ddb() {
    win::SelectObject(dc, old);
    win::DeleteDC(dc);
    win::DeleteObject(bitmap);
  }
  Ddb(const Ddb&) = delete;
  Ddb& operator=(const Ddb&) = delete;
  win::HBITMAP bitmap;
  win::HDC dc;
  win::HGDIOBJ old;
};

constexpr win::COLORREF kBlack = 0x000000;
constexpr win::COLORREF kWhite = 0xFFFFFF;

}  // namespace gditest
