// The message texts of the imaging dialogs in 21 languages, and how they reach
// the message table (core/zodizevi.h) at the family's start-up.
#pragma once

// Fills the rows of the 21 languages, English first and Hungarian last (each
// language's fill routine stores its 146 texts in message order).
void IEFillMessageTable();
// Makes the family start-up (IEInitialize) call IEFillMessageTable. The program
// and the test runner call it before starting the family.
void IERegisterMessageTable();
