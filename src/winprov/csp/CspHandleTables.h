// The provider's three handle tables, one instance each for the process.
// They live together, so that the contexts, whose deletion reaches into
// the hash and key tables, always go first at the end of the process.
#pragma once

class CCspContextStore;
class CCspHashStore;
class CCspKeyStore;

CCspContextStore& CspContextTable();
CCspHashStore& CspHashTable();
CCspKeyStore& CspKeyTable();
// Sets the ranges of the three tables (when the settings are first built;
// a table that holds records keeps its range).
void CspInitHandleTables();
