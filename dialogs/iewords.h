// The message texts of the imaging dialogs in 21 languages, and how they reach
// the message table (core/zodizevi.h) at the family's start-up.
#pragma once

// Fills the rows of the 21 languages, English first and Hungarian last (each
// language's fill routine stores its 146 texts in message order).
void IEFillLanguageMessages();
// Registers IEFillLanguageMessages with the widget library's start-up steps
// (startup/iestartup.h), which the family start-up runs after the core's
// settings. The program and the test runner call it before IEInitialize.
void IERegisterMessageTable();
