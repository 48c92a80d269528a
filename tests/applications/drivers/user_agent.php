<?php
// Net_UserAgent_Detect on one of a table of browsers' user-agent texts (the
// argument: its number), as a web server passes it: the browser, the
// operating system, features and quirks found. The package detects once per
// request and keeps its findings in static properties: its methods are
// called on the class.
require_once 'Net/UserAgent/Detect.php';

$agents = array(
    'Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)',
    'Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)',
    'Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.7.5) Gecko/20041107 Firefox/1.0',
    'Mozilla/5.0 (Macintosh; U; PPC Mac OS X; en) AppleWebKit/125.5.6 (KHTML, like Gecko) Safari/125.12',
    'Opera/7.54 (X11; Linux i686; U)  [en]',
    'Mozilla/4.78 [en] (X11; U; Linux 2.4.7 i686)',
    'Lynx/2.8.4rel.1 libwww-FM/2.14',
    'Mozilla/5.0 (compatible; Konqueror/3.3; Linux)',
    'Googlebot/2.1 (+http://www.google.com/bot.html)',
    '',
);
$agent = $agents[(int)$_SERVER['argv'][1]];
$_SERVER['HTTP_USER_AGENT'] = $agent;
Net_UserAgent_Detect::detect();
echo "== '$agent'\n";
echo 'browser: ', Net_UserAgent_Detect::getBrowserString(), ' (',
    Net_UserAgent_Detect::getBrowser(array('ie', 'gecko', 'safari', 'opera', 'ns4', 'lynx', 'konq')), ")\n";
echo 'os: ', Net_UserAgent_Detect::getOSString(), ' (',
    Net_UserAgent_Detect::getOS(array('win', 'mac', 'linux', 'unix')), ")\n";
echo 'ie: ', Net_UserAgent_Detect::isIE() ? 'yes' : 'no', ', navigator: ',
    Net_UserAgent_Detect::isNavigator() ? 'yes' : 'no', "\n";
foreach (array('javascript', 'dom', 'dhtml', 'frameset', 'iframes', 'xmlhttpreq', 'wml') as $f) {
    echo "  $f: "; var_dump(Net_UserAgent_Detect::getFeature($f));
}
foreach (array('must_cache_forms', 'popups_disabled', 'empty_file_input_value') as $q) {
    echo "  quirk $q: "; var_dump(Net_UserAgent_Detect::hasQuirk($q));
}
?>
