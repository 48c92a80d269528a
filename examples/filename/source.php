<?php
echo "This script is ", __FILE__, "\n";
$name = __FILE__;
echo "Its name has ", strlen($name), " characters\n";
