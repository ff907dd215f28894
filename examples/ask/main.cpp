// ask: the smallest host app. It embeds the cloud view in a window, asks the digital human one
// question when the session is up and prints the answer.
//   ask wss://host/cloud/digital-human-demonstration "你好" [appId appKey token]
#include <dhkit/cloud/OmbrelView.h>
#include <dhkit/platform/RunLoop.h>
#include <dhkit/platform/Window.h>

#include <iostream>

struct Listener : ombrel::OmbrelDelegate {
  std::string question;
  std::weak_ptr<ombrel::OmbrelView> view;
  int status = 1;
  void onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject&) override {
    if (auto v = view.lock(); v && event == ombrel::DH_CLOUD_WS_CONNECTED) v->textQuery(question);
  }
  void onMessage(const std::string& message) override {
    auto envelope = tavelin::Json::parse(message, nullptr, false);
    if (!envelope.is_object() || envelope.value("action", "") != "TEXT_QUERY") return;
    auto body = tavelin::Json::parse(envelope.value("body", ""), nullptr, false);
    if (!body.is_object() || body.value("type", "") != "answer") return;
    std::cout << body.value("content", "") << std::endl;
    status = 0;
    platform::RunLoop::main()->quit();
  }
};

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    std::cerr << "usage: ask URL QUESTION [APP_ID APP_KEY TOKEN]\n";
    return 2;
  }
  auto loop = platform::RunLoop::main();
  auto settings = ombrel::OmbrelSettings::create();
  settings->webSocketUrl = argv[1];
  settings->showWidget = false;
  if (argc == 6) {
    settings->appId = argv[3];
    settings->appKey = argv[4];
    settings->token = argv[5];
  }
  auto listener = std::make_shared<Listener>();
  listener->question = argv[2];

  auto window = platform::Window::create({0, 0, 720, 1280});
  auto view = ombrel::OmbrelView::initWithFrame(window->bounds(), settings, nullptr);
  view->delegate = listener;  // held weakly
  listener->view = view;
  window->addSubview(view);  // the session starts
  loop->postDelayed(std::chrono::seconds(30), [&] {
    std::cerr << "ask: no answer within 30 seconds\n";
    loop->quit();
  });
  loop->run();
  view->removeFromSuperview();  // the session ends
  return listener->status;
}
