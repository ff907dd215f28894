// The body of the CONNECT message: the account credentials and the connection parameters.
// Lives for one OmbrelView::private_getConnectMessage() call.
#pragma once

#include <memory>

#include "cloud/ConnectParameters.h"
#include "core/util/DHObject.h"
#include "platform/Export.h"

namespace ombrel {

class DHKIT_EXPORT Connect : public tavelin::DHModel<Connect> {
 public:
  tavelin::Json appId;
  tavelin::Json appKey;
  tavelin::Json token;
  tavelin::Json projectId;
  std::shared_ptr<ConnectParameters> parameters;

  static const tavelin::DHFields& declaredFields();
};

}  // namespace ombrel
