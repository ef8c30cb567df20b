#pragma once
// Binds the row store to a recorder's save hook. Header-only so that this
// library does not link the database layer; whoever calls it links
// service_dao (the registry does).

#include "service/dao/dao.h"
#include "service/recorder/recorder.h"

namespace plomb::service::recorder {

// Saves through the store with no deadline (insert when ID is 0, else update).
inline SaveVideoFn SaveThrough(dao::Dao store) {
  return [store = std::move(store)](Video& v) { return store.SaveVideo(sql::Context::Background(), v); };
}

}  // namespace plomb::service::recorder
