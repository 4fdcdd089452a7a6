// The web-site monitor dialog: a page address, the time-out and a proxy.

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>

#include "korvane/config/monitors.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// The settings handed to the frame for this monitor type: its type word, which recipients it
// offers, its help topic and the text ids of its banner title and hint.
constexpr MonitorDialogTraits kWebSiteTraits{
    .typeWord = "WEBSITE",
    .recipients = RecipientModel::ChannelListsAndAll,
    .helpTopic = "Web.htm",
    .bannerTitleId = 392,
    .bannerHintId = 512,
};

// The page a new monitor proposes: the local computer's web server.
constexpr const char* kDefaultUrl = "http://localhost/";

// A web page, its time-out and proxy ("WEBSITE").
class WebSiteMonitorDialog : public MonitorDialogFrame {
 public:
  // Builds both group boxes on the general sheet and watches every field, and calls Open() only at
  // the end, once all six fields exist.
  WebSiteMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  // The six fields are owned by their group boxes as Qt children, so the dialog never deletes them
  // itself.
  QLineEdit* txtURL;
  QLineEdit* txtTimeOut;
  QLineEdit* txtProxyHost;
  QLineEdit* txtProxyPort;
  QLineEdit* txtProxyUsername;
  QLineEdit* txtProxyPassword;

 protected:
  // Copies the monitor's values into the fields, with the time-out written as a decimal number.
  void LoadFields() override;
  // Copies the fields back into the monitor; the strings are taken as typed, untrimmed.
  void StoreFields() override;
  // Returns the first problem on the general sheet, pairing its message with the field it
  // concerns, or nothing when all is well.
  std::optional<FrameProblem> CheckGeneral() override;
  std::vector<CaptionEntry> Captions() const override;
};

}  // namespace

WebSiteMonitorDialog::WebSiteMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kWebSiteTraits, context, parent) {
  auto* gbWebSite = Named(new QGroupBox(shtGeneral), "gbWebSite");
  auto* siteForm = new QFormLayout(gbWebSite);
  // A new monitor starts at the local web server with a five-second time-out.
  txtURL = Named(new QLineEdit(QString::fromLatin1(kDefaultUrl), gbWebSite), "URL");
  siteForm->addRow(NamedLabel(gbWebSite, "lblURL", QStringLiteral("URL")), txtURL);
  txtTimeOut = Named(new QLineEdit(QStringLiteral("5"), gbWebSite), "TimeOut");
  DigitsOnly(txtTimeOut);
  txtTimeOut->setMaximumWidth(80);
  auto* timeoutRow = new QHBoxLayout;
  timeoutRow->addWidget(txtTimeOut);
  timeoutRow->addWidget(NamedLabel(gbWebSite, "lblSeconds"));
  timeoutRow->addStretch();
  siteForm->addRow(NamedLabel(gbWebSite, "lblTimeout", QStringLiteral("Timeout")), timeoutRow);
  GeneralLayout()->addWidget(gbWebSite);

  auto* gbProxy = Named(new QGroupBox(QStringLiteral("Proxy"), shtGeneral), "gbProxy");
  auto* proxyForm = new QFormLayout(gbProxy);
  txtProxyHost = Named(new QLineEdit(gbProxy), "ProxyHost");
  txtProxyPort = Named(new QLineEdit(gbProxy), "ProxyPort");
  txtProxyUsername = Named(new QLineEdit(gbProxy), "ProxyUsername");
  txtProxyPassword = Named(new QLineEdit(gbProxy), "ProxyPassword");
  txtProxyPassword->setEchoMode(QLineEdit::Password);
  proxyForm->addRow(NamedLabel(gbProxy, "lblProxyHost", QStringLiteral("Host")), txtProxyHost);
  proxyForm->addRow(NamedLabel(gbProxy, "lblProxyPort", QStringLiteral("Port")), txtProxyPort);
  // These two labels are given no text here; Captions() supplies it by their object names.
  proxyForm->addRow(NamedLabel(gbProxy, "lblProxyUsername"), txtProxyUsername);
  proxyForm->addRow(NamedLabel(gbProxy, "lblProxyPassword"), txtProxyPassword);
  GeneralLayout()->addWidget(gbProxy);

  // Each of the six fields is watched, the password included.
  for (QWidget* field : {txtURL, txtTimeOut, txtProxyHost, txtProxyPort, txtProxyUsername, txtProxyPassword})
    WatchForChanges(field);
  Open();
}

std::vector<CaptionEntry> WebSiteMonitorDialog::Captions() const {
  // Each object name must match a name given in the constructor, or its caption is never found;
  // for example "lblSeconds" takes text 172.
  return {{"gbWebSite", 391}, {"lblSeconds", 172}, {"lblProxyUsername", 86}, {"lblProxyPassword", 85}};
}

void WebSiteMonitorDialog::LoadFields() {
  const auto& m = MonitorAs<TWebSiteMon>();
  txtTimeOut->setText(QString::number(m.TimeOut));
  txtURL->setText(Q(m.URL));
  txtProxyHost->setText(Q(m.ProxyHost));
  txtProxyPort->setText(Q(m.ProxyPort));
  txtProxyUsername->setText(Q(m.ProxyUsername));
  txtProxyPassword->setText(Q(m.ProxyPassword));
}

void WebSiteMonitorDialog::StoreFields() {
  auto& m = MonitorAs<TWebSiteMon>();
  m.ProxyHost = S(txtProxyHost->text());
  m.ProxyPort = S(txtProxyPort->text());
  m.ProxyUsername = S(txtProxyUsername->text());
  m.ProxyPassword = S(txtProxyPassword->text());
  m.URL = S(txtURL->text());
  // The trimmed text is read as a 64-bit number and narrowed to 32 bits; " 30 " becomes 30. When
  // CheckGeneral has passed, the value lies between 1 and the int32 maximum, so the narrowing
  // keeps it whole.
  m.TimeOut = static_cast<std::int32_t>(txtTimeOut->text().trimmed().toLongLong());
}

std::optional<FrameProblem> WebSiteMonitorDialog::CheckGeneral() {
  // Only a wholly empty URL fails here; a URL of spaces counts as text.
  if (txtURL->text().isEmpty()) return FrameProblem{Text(304), txtURL};
  // A blank time-out gets its own message before any range check, so the range check sees only
  // text that is not blank.
  if (txtTimeOut->text().trimmed().isEmpty()) return FrameProblem{Text(393), txtTimeOut};
  // A time-out of 0 seconds would fail every request.
  if (auto problem = NumberProblem(txtTimeOut, 1, std::numeric_limits<std::int32_t>::max(), false)) return problem;
  // The interval is checked only after this sheet's own fields have passed.
  return IntervalProblem();
}

// The concrete dialog is returned through its MonitorDialog base.
std::unique_ptr<MonitorDialog> CreateWebSiteMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<WebSiteMonitorDialog>(context, parent);
}

}  // namespace korvane
