/*
 * Fetches another program's X selection over a private xcb connection that lives for one call. The
 * owner is asked to convert the selection into a property on a throwaway window, and the value is
 * read from there once the owner's event arrives. If the property's type is INCR, reading goes on
 * step by step, where deleting each step asks for the next. Listing the offered types is the same
 * read with the target TARGETS, followed by turning the returned atoms into names. Deadlines and a
 * byte limit bound the event waits and the data collected.
 */
#include "platform/devices/xselection.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using TClock = std::chrono::steady_clock;

// Replies and events from xcb are malloc blocks that the caller must release with free, not
// delete.
struct TFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using TOwned = std::unique_ptr<T, TFree>;

// Closing the connection also makes the server destroy the window and property created on it, so
// early returns need no cleanup of their own.
struct TConnection {
  xcb_connection_t* C = nullptr;
  ~TConnection() {
    if (C) xcb_disconnect(C);
  }
};

// The 0 asks the server to create a missing atom, so XCB_ATOM_NONE (zero) means the request
// failed.
xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
  TOwned<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The next event, waiting until the deadline; null when it passed or the
// connection broke.
TOwned<xcb_generic_event_t> NextEvent(xcb_connection_t* c, TClock::time_point deadline) {
  for (;;) {
    // The queue comes before the socket: xcb may have stored events while reading a reply, and
    // poll would sleep although one is already here.
    if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return TOwned<xcb_generic_event_t>(e);
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

enum TPropertyRead { kPropertyRead, kPropertyFailed, kPropertyTooLarge };

// The whole property appended to Bytes (its type in Type), then deleted: the
// deletion tells an owner sending in steps to send the next one.
TPropertyRead ReadProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t& type,
                           std::vector<uint8_t>& bytes, int64_t maxBytes, size_t& read) {
  constexpr uint32_t kLongsPerReply = 1u << 20;  // 4 MB a reply
  uint32_t offset = 0;
  read = 0;
  for (;;) {
    TOwned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, kLongsPerReply), nullptr));
    if (!reply) return kPropertyFailed;
    type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    if (length < 0) return kPropertyFailed;
    // Counts what is still on the server too, so an oversized property is refused before the rest
    // is fetched. As bytes keeps earlier steps, the limit covers the whole transfer.
    if (static_cast<int64_t>(bytes.size()) + length + static_cast<int64_t>(reply->bytes_after) > maxBytes)
      return kPropertyTooLarge;
    const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    bytes.insert(bytes.end(), value, value + length);
    read += static_cast<size_t>(length);
    if (reply->bytes_after == 0) break;
    // Only the last reply of a property may end short of a whole 32-bit unit.
    if (length % 4 != 0 || length == 0) return kPropertyFailed;
    // Offsets count 32-bit units, not bytes: a 10 MB property is read at offsets 0, 1048576 and
    // 2097152.
    offset += static_cast<uint32_t>(length / 4);
  }
  xcb_delete_property(c, window, property);
  // Requests sit in xcb's buffer until flushed; without this the owner would not see the deletion
  // while we wait for its next step.
  xcb_flush(c);
  return kPropertyRead;
}

}  // namespace

namespace {

TXSelectionRead ReadSelection(TConnection& connection, int screenNumber, const std::string& Selection,
                              const std::string& Target, std::vector<uint8_t>& Bytes, const TXSelectionLimits& Limits) {
  Bytes.clear();
  xcb_connection_t* c = connection.C;
  if (!c || xcb_connection_has_error(c)) return xsrNoDisplay;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return xsrNoDisplay;
  const xcb_window_t root = screens.data->root;

  const xcb_atom_t selection = Atom(c, Selection);
  const xcb_atom_t target = Atom(c, Target);
  const xcb_atom_t incr = Atom(c, "INCR");
  const xcb_atom_t property = Atom(c, "LUMARIS_SELECTION");
  if (!selection || !target || !incr || !property) return xsrNoDisplay;
  {
    TOwned<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    // Asked first to tell a missing owner from one that refuses, since the server answers both
    // with a property of None.
    if (!owner || owner->owner == XCB_WINDOW_NONE) return xsrNoOwner;
  }

  // A window of its own to receive the data, told of each change to its
  // properties (the steps of an incremental transfer).
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The event mask is set at creation, before the conversion is requested, so no property change
  // can be missed.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_convert_selection(c, window, selection, target, property, XCB_CURRENT_TIME);
  xcb_flush(c);

  const auto start = TClock::now();
  const auto end = start + std::chrono::milliseconds(Limits.TotalMs);
  // Each wait gets StepMs but never runs past the end: with the defaults, a wait begun at 58 s
  // lasts 2 s, not 5.
  auto stepDeadline = [&] { return std::min(end, TClock::now() + std::chrono::milliseconds(Limits.StepMs)); };

  // The owner's answer.
  for (;;) {
    TOwned<xcb_generic_event_t> e = NextEvent(c, stepDeadline());
    if (!e) return xsrTimedOut;
    // The top bit marks events sent by another client, as the owner's answer is: 0x9F masked gives
    // 31, XCB_SELECTION_NOTIFY.
    if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(e.get());
    if (notify->requestor != window || notify->selection != selection) continue;
    if (notify->property == XCB_ATOM_NONE) return xsrRefused;
    break;
  }
  xcb_atom_t type = XCB_ATOM_NONE;
  size_t read = 0;
  TPropertyRead first = ReadProperty(c, window, property, type, Bytes, Limits.MaxBytes, read);
  if (first == kPropertyTooLarge) {
    Bytes.clear();
    return xsrTooLarge;
  }
  if (first != kPropertyRead) {
    Bytes.clear();
    return xsrRefused;
  }
  // For any other type the property was the data itself. An INCR property holds only a size hint,
  // which is dropped below.
  if (type != incr) return xsrRead;

  // Sent in steps: the owner writes each step once the last one is deleted,
  // and ends with an empty one.
  Bytes.clear();
  for (;;) {
    TOwned<xcb_generic_event_t> e = NextEvent(c, stepDeadline());
    if (!e) {
      Bytes.clear();
      return xsrTimedOut;
    }
    if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) continue;
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(e.get());
    // Our own deletions raise this event too, with another state, and must not be taken for a
    // step.
    if (change->window != window || change->atom != property || change->state != XCB_PROPERTY_NEW_VALUE) continue;
    const TPropertyRead step = ReadProperty(c, window, property, type, Bytes, Limits.MaxBytes, read);
    if (step != kPropertyRead) {
      Bytes.clear();
      return step == kPropertyTooLarge ? xsrTooLarge : xsrRefused;
    }
    // Here read counts this step alone, while Bytes holds all of them, so zero is the owner's end
    // mark.
    if (read == 0) return xsrRead;
  }
}

}  // namespace

TXSelectionRead XSelectionRead(const std::string& Display, const std::string& Selection, const std::string& Target,
                               std::vector<uint8_t>& Bytes, const TXSelectionLimits& Limits) {
  TConnection connection;
  int screenNumber = 0;
  connection.C = xcb_connect(Display.empty() ? nullptr : Display.c_str(), &screenNumber);
  return ReadSelection(connection, screenNumber, Selection, Target, Bytes, Limits);
}

TXSelectionRead XSelectionTargets(const std::string& Display, const std::string& Selection,
                                  std::vector<std::string>& Targets, const TXSelectionLimits& Limits) {
  Targets.clear();
  TConnection connection;
  int screenNumber = 0;
  // Opened here rather than in ReadSelection because the atom names are looked up on it
  // afterwards.
  connection.C = xcb_connect(Display.empty() ? nullptr : Display.c_str(), &screenNumber);
  std::vector<uint8_t> bytes;
  TXSelectionLimits limits = Limits;
  limits.MaxBytes = std::min<int64_t>(Limits.MaxBytes, 64 * 1024);  // a list of types, not data
  const TXSelectionRead read = ReadSelection(connection, screenNumber, Selection, "TARGETS", bytes, limits);
  if (read != xsrRead) return read;
  xcb_connection_t* c = connection.C;
  const size_t count = bytes.size() / 4;
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  // All requests go out before the first reply is awaited, so the names cost about one round trip
  // instead of one each.
  for (size_t i = 0; i < count; ++i) {
    uint32_t atom = 0;
    std::memcpy(&atom, bytes.data() + i * 4, 4);
    cookies.push_back(xcb_get_atom_name(c, atom));
  }
  for (const xcb_get_atom_name_cookie_t& cookie : cookies) {
    TOwned<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookie, nullptr));
    // An atom the server cannot name is left out, so Targets may be shorter than the owner's list.
    if (reply)
      Targets.emplace_back(xcb_get_atom_name_name(reply.get()),
                           static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
  }
  return xsrRead;
}
