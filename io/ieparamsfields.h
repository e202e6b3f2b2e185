// Reading and saving options of the record by their names, as a user types
// them ("JPEG_Scale=2", "BMP_ReadAlpha=1"): the test tool's arguments, and
// the options a load hands to a decoder process.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TIOParamsVals;

// A whole decimal number within the 32-bit range.
bool IEParseInt32(const std::string& s, int32_t& v);
// A known field name, '=' and a value.
bool IEIsParamsField(const std::string& nameAndValue);
// Sets each Field=value on the record; false with the reason in `error` for
// an unknown field or a bad value (the fields before it are set).
bool IESetParamsFields(TIOParamsVals& params, const std::vector<std::string>& fields, std::string& error);
