// The page's named numbers of QuorvexApi, registered as read-only attributes.
#include "PageConstants.h"
#include "QuorvexApi.h"

void QuorvexApi::registerConstants() {
    registerPageConstants(*this);
}
