<?php
// XML_RPC without a network: a client's requests serialized, a server with a
// dispatch map answering them (its built-in system.* methods included), and
// the answers parsed back as a client parses a response.
require_once 'XML/RPC/Server.php';
require_once 'XML/RPC/Dump.php';

function sum_of($params)
{
    $list = $params->getParam(0);
    $sum = 0;
    for ($i = 0; $i < $list->arraysize(); $i++) {
        $item = $list->arraymem($i);
        $sum += $item->scalarval();
    }
    return new XML_RPC_Response(new XML_RPC_Value($sum, 'int'));
}

function describe($params)
{
    $who = XML_RPC_decode($params->getParam(0));
    ksort($who);
    $text = array();
    foreach ($who as $key => $value) {
        $text[] = "$key=" . (is_array($value) ? implode('+', $value) : $value);
    }
    return new XML_RPC_Response(XML_RPC_encode(array('text' => implode(';', $text),
                                                     'fields' => count($who))));
}

function refuse($params)
{
    return new XML_RPC_Response(0, $GLOBALS['XML_RPC_erruser'] + 1, 'refused on purpose');
}

$map = array(
    'test.sum' => array('function' => 'sum_of',
                        'signature' => array(array($XML_RPC_Int, $XML_RPC_Array)),
                        'docstring' => 'Adds the integers of an array'),
    'test.describe' => array('function' => 'describe',
                             'signature' => array(array($XML_RPC_Struct, $XML_RPC_Struct))),
    'test.refuse' => array('function' => 'refuse'),
);
$server = new XML_RPC_Server($map, 0);

$calls = array(
    new XML_RPC_Message('test.sum', array(XML_RPC_encode(array(1, 2, 3, 40)))),
    new XML_RPC_Message('test.describe', array(XML_RPC_encode(array(
        'name' => 'Ada', 'year' => 1815, 'ratio' => 0.5, 'langs' => array('en', 'fr'))))),
    new XML_RPC_Message('test.sum', array(new XML_RPC_Value('not a list', 'string'))),
    new XML_RPC_Message('test.refuse'),
    new XML_RPC_Message('test.unknown'),
    new XML_RPC_Message('system.listMethods'),
    new XML_RPC_Message('system.methodHelp', array(new XML_RPC_Value('test.sum'))),
    new XML_RPC_Message('system.methodSignature', array(new XML_RPC_Value('test.sum'))),
);
foreach ($calls as $call) {
    echo "== ", $call->method(), "\n";
    $request = $call->serialize();
    echo $request, "\n";
    $response = $server->parseRequest($request);
    $answer = $response->serialize();
    echo $answer, "\n";
    $parsed = $call->parseResponse("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" . $answer);
    if ($parsed->faultCode()) {
        echo "fault ", $parsed->faultCode(), ": ", $parsed->faultString(), "\n";
    } else {
        XML_RPC_Dump($parsed->value());
        var_dump(XML_RPC_decode($parsed->value()));
    }
}

echo "== broken input\n";
$broken = $server->parseRequest('<?xml version="1.0"?><methodCall><methodName>test.sum');
echo $broken->serialize(), "\n";
echo "== dates\n";
echo XML_RPC_iso8601_encode(86400 * 365, 1), "\n";
echo XML_RPC_iso8601_decode('19700102T00:00:00', 1), "\n";
?>
