// The fields of the per-image record (TIOParamsVals, core/ieparams.h) in one
// table, used three ways: the reading and saving options by their names, as
// a user types them ("JPEG_Scale=2", "BMP_ReadAlpha=1": the test tool's
// arguments and the options a load hands to a decoder process); the record
// as bytes, written by a decoder process after its load and read back by the
// program (every field a load sets: a field added to the table travels);
// and the fields by which two records differ (the tests' comparison of the
// decoder's record with the library's).
//
// Not in the table: the owner (never copied), the LZW procedure pointers
// (the program's own), and the source samples (the decoder's reply carries
// them in a section of their own).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TIOParamsVals;

// A whole decimal number within the 32-bit range.
bool IEParseInt32(const std::string& s, int32_t& v);
// A known option name, '=' and a value.
bool IEIsParamsField(const std::string& nameAndValue);
// Sets each Field=value on the record; false with the reason in `error` for
// an unknown field or a bad value (the fields before it are set).
bool IESetParamsFields(TIOParamsVals& params, const std::vector<std::string>& fields, std::string& error);

// Appends the record's bytes to `out`: the fields whose values differ from a
// new record's, each by its place in the table.
void IEWriteRecord(const TIOParamsVals& record, std::vector<uint8_t>& out);
// What the record holds beyond its own size: its written bytes, and for a
// list of elements what each costs in memory besides its value. A load
// charges it for every item it keeps.
int64_t IERecordHeldBytes(const TIOParamsVals& record);
// Reads the bytes IEWriteRecord wrote into `record`, a new record (a field
// not written keeps its default). The bytes may come from a process that
// read hostile input: every count and length is checked against what is
// left before anything is made for it. False when they do not add up, or
// when any byte is left over (the record then holds part of them).
bool IEReadRecord(const uint8_t* data, size_t size, TIOParamsVals& record);
// The fields whose values differ, each as "name: value a / value b" (a
// container's value shown by its size and a digest of its bytes).
std::vector<std::string> IERecordDifferences(const TIOParamsVals& a, const TIOParamsVals& b);
// The name of every field in the table, in its order.
std::vector<std::string> IERecordFieldNames();
