<?php
// An application on PEAR: errors, a tar archive written, listed and read
// back, command-line options.
require_once 'PEAR.php';
require_once 'Archive/Tar.php';
require_once 'Console/Getopt.php';
$e = PEAR::raiseError("something failed", 42);
echo get_class($e), " ", $e->getMessage(), " ", $e->getCode(), " ", PEAR::isError($e) ? "is error" : "", "\n";
$dir = dirname(__FILE__) . "/tmp";
@mkdir($dir);
$f = fopen("$dir/a.txt", "w"); fwrite($f, "alpha\n"); fclose($f);
$tar = new Archive_Tar("$dir/test.tar");
$tar->createModify(array("$dir/a.txt"), "", $dir);
foreach ($tar->listContent() as $entry) echo $entry['filename'], " ", $entry['size'], "\n";
echo $tar->extractInString("a.txt");
$opts = Console_Getopt::getopt(array("-a", "-b", "value", "rest"), "ab:");
foreach ($opts[0] as $o) echo $o[0], "=", $o[1], " ";
echo implode(",", $opts[1]), "\n";
