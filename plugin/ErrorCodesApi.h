// ErrorCodesApi: the page's names for the error codes it receives, in an error callback or as
// the text of a script exception (errorCodes.PIN_INCORRECT is 105). One per scripting object,
// handed out by its property "errorCodes"; the constants are read-only attributes.
#pragma once

#include <memory>

#include "fb/BrowserHost.h"
#include "fb/JSAPIAuto.h"

class ErrorCodesApi : public FB::JSAPIAuto {
 public:
  // Keeps no reference to the host.
  explicit ErrorCodesApi(const FB::BrowserHostPtr& host);
  ~ErrorCodesApi() override;
};

typedef std::shared_ptr<ErrorCodesApi> ErrorCodesApiPtr;
typedef std::weak_ptr<ErrorCodesApi> ErrorCodesApiWeakPtr;
