<?php
function counter()
{
    static $count = 0;
    $count++;
    return $count;
}

echo counter(), " ", counter(), " ", counter(), "\n";
