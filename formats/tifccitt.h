// CCITT fax codec of the TIFF reader and writer: the decoding trees.
#pragma once

// Builds the white and black run-length decoding trees (family start-up).
void TifCCITTInit();
// Frees them (family shut-down).
void TifCCITTFree();
