// Demo step of the component frame: the package's palette, every registered component created
// on a form, its settings saved to a form file and read back into a new form, a timer ticking
// through the message loop and a worker thread handing its steps to the GUI thread.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "demo/DemoSteps.h"
#include "frame/UnitQvCommon.h"
#include "package/Package.h"
#include "package/Resources.h"
#include "vcl/Dialogs.h"
#include "vcl/ExtCtrls.h"
#include "vcl/FormFile.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"
#include "vcl/Threads.h"

namespace {

// Adds nothing to TComponent but a class of its own. It serves as the root of the form file twice:
// filled by MakeForm when saving, and empty when the file is read back.
class TDemoForm : public vcl::TComponent {
  QV_CLASS(TDemoForm, TComponent)
 public:
  using TComponent::TComponent;
};

// Execute runs on the worker thread, but each increment is handed to the GUI thread through
// Synchronize, so steps is changed there only and needs no lock. Termination is checked before
// each of the three steps.
class TDemoWorker : public vcl::TThread {
  QV_CLASS(TDemoWorker, TThread)
 public:
  // False means not created suspended, so the demo goes straight on to WaitFor without a separate
  // start call.
  TDemoWorker() : TThread(false) {}
  int steps = 0;

 protected:
  void Execute() override {
    for (int i = 0; i < 3 && !Terminated(); ++i) Synchronize([this] { ++steps; });
  }
};

// Puts one of each palette class and a timer on a new form.
vcl::Owned<TDemoForm> MakeForm(std::vector<std::string>& shown) {
  auto form = vcl::MakeOwned<TDemoForm>(nullptr);
  form->SetName("DemoForm");
  // Has to exist before the components are created, so that message boxes raised while they are
  // constructed are collected for the caller. The texts are copied to shown before this object
  // goes out of scope.
  vcl::ScopedMessageCapture boxes;
  for (const auto& entry : vcl::RegisteredComponents()) {
    // A class without a factory cannot be created here, so the form may hold fewer components than
    // the palette lists.
    if (!entry.Class->NewInstance) continue;
    vcl::TComponent* c = entry.Class->NewInstance(form.get());
    // One instance is made per entry, so the class name plus "1" serves as its name on the form.
    c->SetName(std::string(entry.Class->Name) + "1");
  }
  auto* timer = vcl::Create<vcl::TTimer>(form.get());
  // RunFrameDemo looks the timer up by this name after reading the form back, so the two must
  // agree.
  timer->SetName("Timer1");
  timer->SetInterval(250);
  // Kept off so that it does not tick while the form is saved and loaded.
  timer->SetEnabled(false);
  shown = boxes.Messages();
  return form;
}

int RunFrameDemo() {
  std::printf("   palette page \"%s\":", Package::kPalettePage);
  if (vcl::RegisteredComponents().empty()) std::printf(" (no components built yet)");
  for (const auto& entry : vcl::RegisteredComponents()) {
    // Stays "?" when no row of QV_CONTROLS names the class. The search does not stop at a match,
    // so the last matching row would win.
    const char* bitmap = "?";
    for (const auto& row : UnitQvCommon::QV_CONTROLS)
      if (vcl::SameText(row.ControlClassName, entry.Class->Name)) bitmap = row.BitmapName;
    std::printf(" %s [bitmap %s %s]", entry.Class->Name, bitmap, Package::FindResource(bitmap) ? "found" : "missing");
  }
  std::printf("\n   units with start-up work:");
  for (const auto& unit : Package::PackageUnits()) {
    // Units with none of the three are left out. The letters are joined, so a unit with
    // initialization and registration prints as "(IR)".
    if (!unit.HasInitialization && !unit.HasFinalization && !unit.HasRegister) continue;
    std::printf(" %s(%s%s%s)", unit.Name, unit.HasInitialization ? "I" : "", unit.HasFinalization ? "F" : "",
                unit.HasRegister ? "R" : "");
  }
  std::printf("\n   resources:");
  for (const auto& name : Package::ResourceNames())
    std::printf(" %s (%zu bytes)", name.c_str(), Package::FindResource(name)->Bytes.size());
  std::printf("\n");

  std::vector<std::string> boxes;
  auto form = MakeForm(boxes);
  for (const auto& text : boxes) std::printf("   message box: %s\n", text.c_str());
  std::printf("   created %d components on %s\n", form->ComponentCount(), form->Name().c_str());

  auto file = qvdemo::RunFolder("frame") / "form.txt";
  vcl::SaveComponentToFile(file.string(), *form);
  // Kept in memory as the reference for the comparison below, which is why the file can be deleted
  // as soon as it has been loaded.
  std::string written = vcl::WriteComponentToText(*form);
  std::printf("   saved the settings to %s:\n", file.string().c_str());
  for (size_t start = 0; start < written.size();) {
    size_t end = written.find('\n', start);
    std::printf("     | %s\n", written.substr(start, end - start).c_str());
    start = end + 1;
  }

  auto copy = vcl::MakeOwned<TDemoForm>(nullptr);
  vcl::LoadComponentFromFile(file.string(), *copy);
  std::filesystem::remove(file);
  bool same = vcl::WriteComponentToText(*copy) == written;
  std::printf("   read back %d components: %s\n", copy->ComponentCount(),
              same ? "every setting as saved" : "SETTINGS DIFFER");

  auto* timer = dynamic_cast<vcl::TTimer*>(copy->FindComponent("Timer1"));
  int ticks = 0;
  // Changed only after the comparison, since a new interval would alter the form's text. The timer
  // comes back from the file switched off, so without SetEnabled the loop below would wait for
  // ticks that never come.
  timer->SetInterval(20);
  timer->OnTimer = [&](vcl::TObject*) { ++ticks; };
  timer->SetEnabled(true);
  while (ticks < 3) vcl::Application().HandleMessage();
  std::printf("   Timer1 ticked %d times through the message loop\n", ticks);

  auto worker = vcl::MakeOwned<TDemoWorker>();
  // This thread must serve the worker's Synchronize calls while it waits, or each would wait for
  // the other. After it returns the worker has finished, so steps is final.
  worker->WaitFor();
  std::printf("   a worker thread ran %d steps on the GUI thread while it was waited for\n", worker->steps);
  return same && worker->steps == 3 ? 0 : 1;
}

}  // namespace

QV_DEMO_STEP(10, "component frame: package, form file, timer, thread", RunFrameDemo);
