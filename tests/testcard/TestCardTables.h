// Puts the test card family into the card-type table and its profile into
// the table of fixed profile classes. The test build of the module does it
// when it is loaded; test programs call it themselves.
#pragma once

// Idempotent; the built-in rows stay, the test family's row goes before the
// first row that is not recognised by ATR.
void TestCardInstallTables();
// Back to the built-in tables.
void TestCardRemoveTables();
