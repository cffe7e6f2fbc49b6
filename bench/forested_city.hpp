#pragma once
// The benchmark city of the chunk tests (a building every 30 m, street props,
// pylons, structures) with tree cover on its western half and built-up land on
// its eastern half, held by a region store: the world the question and solid
// benchmarks ask. Built once per program (make_forested_city_store builds one
// more, on an env of the caller's).
#include <cstddef>
#include <memory>

#include "testing/chunk_region_fixture.hpp"
#include "service/patch_query.hpp"

namespace benchfix {

inline std::shared_ptr<kvo::world_service::PatchQuery> make_forested_city_store(kvo::SessionEnv env) {
    namespace wsv = kvo::world_service;
    auto region = std::make_shared<kvo::WorldPatch>(chunkfix::make_region(chunkfix::city()));
    const std::size_t cn = static_cast<std::size_t>(region->k) * 640 + 1;
    for (std::size_t r = 0; r < cn; ++r)
        for (std::size_t c = 0; c < cn; ++c) region->cover[r * cn + c] = c < cn / 2 ? 10 : 50;
    auto s = std::make_shared<wsv::PatchQuery>(std::move(env));
    s->set_origin(47.0, 8.0);
    s->set_data_origin(47.0, 8.0);
    s->add_region(std::move(region));
    return s;
}

inline std::shared_ptr<kvo::world_service::PatchQuery> forested_city_store() {
    static const std::shared_ptr<kvo::world_service::PatchQuery> q = make_forested_city_store({});
    return q;
}

}  // namespace benchfix
