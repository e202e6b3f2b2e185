/*
 * Copies a fresh Qt UUID into a fixed array.
 */
#include "platform/base/uuid.h"

#include <QByteArray>
#include <QUuid>
#include <cstring>

std::array<uint8_t, 16> IENewUuidBytes() {
  const QByteArray bytes = QUuid::createUuid().toRfc4122();
  std::array<uint8_t, 16> out{};
  // With any other length the result stays all zeros.
  if (bytes.size() == 16) std::memcpy(out.data(), bytes.constData(), 16);
  return out;
}
