/*
 * Ties the field names of the connect body to the members that hold their values. The parameters
 * entry points to a nested model with its own table. The table is built once, on first call, and
 * shared afterwards.
 */
#include "cloud/Connect.h"

namespace ombrel {

const tavelin::DHFields& Connect::declaredFields() {
  static const tavelin::DHFields fields = tavelin::DHFieldTable<Connect>()
                                              .field("appId", &Connect::appId)
                                              .field("appKey", &Connect::appKey)
                                              .field("token", &Connect::token)
                                              .field("projectId", &Connect::projectId)
                                              .field("parameters", &Connect::parameters);
  return fields;
}

}  // namespace ombrel
