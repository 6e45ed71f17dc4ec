// The comparison side of url_bench: the ada parser, built from sources the
// person running the bench points at (YELT_ADA_DIR). Never part of the
// product, the tests or CI.
#include "url_bench.h"

#include <ada.h>

namespace {

std::size_t ada_parse_and_origin(std::string_view address) {
    auto u = ada::parse<ada::url_aggregator>(address);
    if (!u) return 0;
    const std::string origin = u->get_origin();
    keep(origin);
    return origin.size();
}

std::size_t ada_parse_only(std::string_view address) {
    auto u = ada::parse<ada::url_aggregator>(address);
    keep(u);
    return u.has_value() ? 1 : 0;
}

}  // namespace

const UrlBenchContender ADA_CONTENDER = {"ada", ada_parse_and_origin, ada_parse_only};
