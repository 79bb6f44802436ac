// Known answers for tests, from testdata/fixtures.json (written by make_fixtures.py beside
// this file, independently of the code under test). Library vl_crypto_testdata.
#pragma once

#include "base/bytes.h"
#include "base/json.h"

namespace vellumark::crypto::testdata {

// The parsed fixture document (aborts the test program if it does not parse).
const base::Json& Fixtures();

// A fixture field holding hex text, as bytes.
base::Bytes Hex(const base::Json& field);

}  // namespace vellumark::crypto::testdata
