// The object and component roots of the family's non-visual components and of
// the image control stand-in.
//
// TComponent keeps two relations of the desktop component model:
// - ownership: an owner destroys the components it owns when it goes away;
// - free notification: a component that holds a pointer to another asks to be
//   told (Notification with opRemove) before that one is destroyed, so it can
//   forget the pointer. The relation is mutual: whichever goes first tells the
//   other, and the survivor never calls a destroyed component.
// Components belong to one thread (the GUI thread); nothing here locks.
#pragma once
#include <string>
#include <vector>

// The root of the objects that events name as their sender. Handlers only
// compare or forward the pointer; nothing is owned through it.
class TObject {
public:
  virtual ~TObject() = default;
};

enum TOperation { opInsert, opRemove };

class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return fOwner; }
  int ComponentCount() const { return static_cast<int>(fComponents.size()); }
  TComponent* Components(int index) const { return fComponents.at(static_cast<size_t>(index)); }

  const std::string& Name() const { return fName; }
  void SetName(const std::string& name) { fName = name; }

  // True from the start of destruction on.
  bool Destroying() const { return fDestroying; }

  // Asks to be told (this->Notification(AComponent, opRemove)) when
  // AComponent is destroyed. Asking twice or for oneself does nothing.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

protected:
  // Told about components being added to or removed from an owner and about
  // free notifications. The base passes opRemove on to owned components.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

private:
  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);
  void AddLink(TComponent* c);
  void DropLink(TComponent* c);

  TComponent* fOwner = nullptr;
  std::vector<TComponent*> fComponents;
  std::vector<TComponent*> fFreeNotifies;
  std::string fName;
  bool fDestroying = false;
};
