#include <gtest/gtest.h>

#include "platform/base/component.h"
#include "platform/graphics/image.h"

namespace {

// Holds a pointer to another component and forgets it when told.
class Holder : public TComponent {
public:
  using TComponent::TComponent;
  ~Holder() override { if (alive) *alive = false; }
  void Hold(TComponent* c) {
    if (held) RemoveFreeNotification(held);
    held = c;
    if (c) FreeNotification(c);
  }
  TComponent* held = nullptr;
  int removes = 0;
  bool* alive = nullptr;

protected:
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove && c == held) {
      held = nullptr;
      ++removes;
    }
  }
};

}  // namespace

TEST(Component, FreeNotificationWorksBothWaysAndOnlyOnce) {
  Holder a;
  {
    auto* b = new Holder();
    a.Hold(b);
    a.Hold(b);  // asking twice registers once
    delete b;
  }
  EXPECT_EQ(a.held, nullptr);
  EXPECT_EQ(a.removes, 1);

  // The holder goes first: the held one must not call it later.
  auto* target = new Holder();
  {
    Holder h;
    h.Hold(target);
  }
  delete target;  // would touch freed memory if the link survived (ASan stage)
}

TEST(Component, RemovedNotificationIsNotCalled) {
  Holder a;
  auto* b = new Holder();
  a.Hold(b);
  a.Hold(nullptr);
  delete b;
  EXPECT_EQ(a.removes, 0);
}

TEST(Component, OwnerDestroysOwnedComponents) {
  bool alive1 = true, alive2 = true;
  {
    TComponent owner;
    auto* c1 = new Holder(&owner);
    auto* c2 = new Holder(&owner);
    c1->alive = &alive1;
    c2->alive = &alive2;
    EXPECT_EQ(owner.ComponentCount(), 2);
    EXPECT_EQ(c1->Owner(), &owner);
  }
  EXPECT_FALSE(alive1);
  EXPECT_FALSE(alive2);

  TComponent owner;
  auto* c = new Holder(&owner);
  delete c;  // an owned component may go first
  EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(Component, ImageControlKeepsItsBitmapAndReportsChanges) {
  TImage img;
  int changes = 0;
  img.OnChange = [&] { ++changes; };
  TBitmap* bmp = img.Picture()->Bitmap();
  EXPECT_EQ(bmp, img.Picture()->Bitmap());
  bmp->SetSize(4, 3);
  EXPECT_EQ(img.Picture()->Width(), 4);
  img.Invalidate();
  img.Picture()->Changed();
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(img.ChangeCount(), 2);
}
