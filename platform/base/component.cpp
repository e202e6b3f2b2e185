/*
 * Builds an ownership tree of components plus two-way links between components that want to hear
 * of each other's destruction. Destroying one first notifies its linked peers, then deletes what
 * it owns, and last detaches itself from its owner. Removal notices also travel down through owned
 * components.
 */
#include "platform/base/component.h"

#include <algorithm>

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  fDestroying = true;
  // Tell everyone who asked, most recent first; each forgets us (and we them).
  while (!fFreeNotifies.empty()) {
    TComponent* c = fFreeNotifies.back();
    fFreeNotifies.pop_back();
    auto& theirs = c->fFreeNotifies;
    // The peer's link back is cut before it is notified, so its own destructor will not call this
    // dead object later.
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    c->Notification(this, opRemove);
  }
  // Owned components go first, last created first.
  while (!fComponents.empty()) {
    TComponent* c = fComponents.back();
    // Detaching first clears the child's fOwner, so its destructor does not call RemoveComponent
    // again.
    RemoveComponent(c);
    delete c;
  }
  if (fOwner != nullptr) fOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* c) {
  c->fOwner = this;
  fComponents.push_back(c);
  Notification(c, opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  // Sent while c is still in the list, so c and its siblings both receive the notice.
  Notification(c, opRemove);
  fComponents.erase(std::remove(fComponents.begin(), fComponents.end(), c), fComponents.end());
  c->fOwner = nullptr;
}

void TComponent::AddLink(TComponent* c) {
  if (std::find(fFreeNotifies.begin(), fFreeNotifies.end(), c) == fFreeNotifies.end()) fFreeNotifies.push_back(c);
}

void TComponent::DropLink(TComponent* c) {
  fFreeNotifies.erase(std::remove(fFreeNotifies.begin(), fFreeNotifies.end(), c), fFreeNotifies.end());
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  // Linked both ways, so whichever is destroyed first can erase itself from the other's list.
  AComponent->AddLink(this);
  AddLink(AComponent);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  AComponent->DropLink(this);
  DropLink(AComponent);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent != nullptr)
    for (TComponent* c : fComponents) c->Notification(AComponent, Operation);
}
