<?php
echo "outer: before\n";
$result = kestralon_load('<the payload of inner.php>');
echo "outer: inner returned ", $result, "\n";
