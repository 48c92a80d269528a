<?php
echo "outer: before\n";
$result = kestralon_load('<the payload of inner.php>');
echo "outer: inner returned ", $result, "\n";
$payload = '<the payload of inner.php>';
kestralon_load($payload);
echo "outer: payload kept ", $payload == '<the payload of inner.php>', "\n";
