<?php
$page = kestralon_load_file("greeting.tpl");
echo $page;
