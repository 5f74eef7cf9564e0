// Demo step for the fax editor: the fax page written by the image-file step opened in the
// editor, fitted to the window, a rectangle and a text line drawn, the page added to the TIFF,
// printed to a PDF, and shown in a real window when a display is set (QVTEL_DEMO_WAIT=1 keeps
// the window open until it is closed; keys: + - zoom, f fit, s select, d drag, r frame the
// selection, w add the page to the file again, q quit).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DemoSteps.h"
#include "faxeditor/UnitQvFaxEditor.h"
#include "linux/X11Window.h"
#include "vcl/Printers.h"

namespace {

using namespace UnitQvFaxEditor;

// The demo window's page and the selection as last reported in page pixels.
struct TDemoWindow {
  std::string file;
  uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool selected = false;
};

// What the keys of the demo window do. "+" is the main keyboard's (with or without Shift) or
// the keypad's; "r" frames the selection at whatever zoom it was made.
bool DemoKey(QvFaxEditor& editor, TDemoWindow& window, const std::string& key) {
  if (key == "q" || key == "Escape") return false;
  if (key == "plus" || key == "equal" || key == "KP_Add") editor.SetZoom(std::min(1000.0f, editor.Zoom() * 1.25f));
  if (key == "minus" || key == "KP_Subtract") editor.SetZoom(std::max(0.1f, editor.Zoom() / 1.25f));
  if (key == "f") editor.ZoomToFit(fmFitToPage);
  if (key == "s") editor.SetMouseAction(maSelect);
  if (key == "d") editor.SetMouseAction(maDrag);
  if (key == "r" && window.selected)
    editor.Draw()->Rectangle(window.x1, window.y1, window.x2, window.y2, lsSolid, fcBlack, fcTransparent);
  if (key == "w") std::printf("  added the page again: %d\n", editor.TIFFIncludePage(window.file, -1));
  return true;
}

void ShowWindow(QvFaxEditor& editor, const std::string& file) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  std::string error;
  auto window = qvlinux::TX11Window::Open(&editor, "qvtel fax editor", "", error);
  if (!window) {
    std::printf("  no window: %s\n", error.c_str());
    return;
  }
  TDemoWindow state{file};
  editor.OnSelectionChange = [&state](vcl::TObject*, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
    state.x1 = x1;
    state.y1 = y1;
    state.x2 = x2;
    state.y2 = y2;
    state.selected = x2 > x1 && y2 > y1;
  };
  struct TForget {
    QvFaxEditor& editor;
    ~TForget() { editor.OnSelectionChange = nullptr; }  // the state goes with this function
  } forget{editor};
  window->OnKey = [&](const std::string& key) { return DemoKey(editor, state, key); };
  if (!window->WaitMapped(5000)) return;
  const char* wait = std::getenv("QVTEL_DEMO_WAIT");
  if (wait && std::string(wait) == "1")
    window->Run();
  else
    std::printf("  window shown on %s (QVTEL_DEMO_WAIT=1 keeps it open)\n", display);
}

int FaxEditor() {
  const std::filesystem::path dir = qvdemo::RunFolder("imagefiles");
  const std::string file = (dir / "fax.tif").string();
  if (!std::filesystem::exists(file)) {
    std::printf("  no page to edit: the image-files step writes it (qvdemo image-files fax-editor)\n");
    return 1;
  }
  auto editor = vcl::MakeOwned<QvFaxEditor>(nullptr);
  editor->SetBounds(0, 0, 640, 480);
  uint32_t pages = 0;
  if (int32_t code = editor->ImageCountFromFile(file, pages); code != 0) {
    std::printf("  count %s: %d %s\n", file.c_str(), code, editor->GetErrorMsg(code).c_str());
    return 1;
  }
  if (int32_t code = editor->FileOpen(file, 1); code != 0) {
    std::printf("  open %s: %d %s\n", file.c_str(), code, editor->GetErrorMsg(code).c_str());
    return 2;
  }
  editor->ZoomToFit(fmFitToPage);
  std::printf("  opened page 1 of %u, %ux%u, fitted at zoom %.2f\n", pages, editor->PictureWidth(),
              editor->PictureHeight(), editor->Zoom());
  editor->Draw()->Rectangle(80, 400, 1648, 700, lsSolid, fcBlack, fcTransparent);
  editor->Text()->SetAlignmentHorz(ahCenter);
  if (editor->Text()->WriteLine(80, 500, 1648, 600, "Edited in the qvtel fax editor") != 0) return 3;
  if (int32_t code = editor->TIFFIncludePage(file, -1); code != 0) return 4;
  editor->ImageCountFromFile(file, pages);
  std::printf("  saved as page %u of %s\n", pages, file.c_str());
  vcl::Printer()->SetOutputFile((dir / "fax-page.pdf").string());
  // A print queue only when the user names one: the demo never prints on paper by itself.
  const char* queue = std::getenv("QVTEL_PRINTER");
  vcl::Printer()->SetQueue(queue ? queue : "");
  if (int32_t code = editor->Print(pmFullPage, "qvtel demo fax page"); code != 0) {
    std::printf("  print: %d\n", code);
    return 5;
  }
  std::printf("  printed to %s%s\n", vcl::Printer()->OutputFile().c_str(),
              vcl::Printer()->Queue().empty() ? "" : (" and queue " + vcl::Printer()->Queue()).c_str());
  ShowWindow(*editor, file);
  return 0;
}

}  // namespace

QV_DEMO_STEP(81, "fax editor: open, fit, draw, write, add the page, print", FaxEditor);
